// The banner and the usage text.
#ifndef TANDREL_MAIN_USAGE_H_
#define TANDREL_MAIN_USAGE_H_

// The banner of this build's flavour; set by the entry point before anything else.
extern const char* BannerText;

// The banner of the 16-bit or the 32-bit flavour.
const char* BannerFor(bool flavour16Bit);

// Writes the usage text of the given flavour, the banner first, and nothing after its last
// line.
void PrintUsage(const char* banner, bool flavour16Bit);

// Writes the usage text of this build and ends the process with exit status 0.
[[noreturn]] void ShowUsage();

#endif  // TANDREL_MAIN_USAGE_H_
