/*
 * Produces the banner and the usage text, one PrintLine call per line of output. The choice
 * between 16-bit and 32-bit wording comes from a flag passed in, so one build can print either
 * text; only ShowUsage is tied to the build's own flavour.
 */
#include "main/usage.h"

#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/flavour.h"

// Null until assigned; ShowUsage hands it straight to PrintUsage, so it must be set before then.
const char* BannerText = nullptr;

// Returns string literals, so the pointer stays valid for the whole run.
const char* BannerFor(bool flavour16Bit) {
  return flavour16Bit ? "Tandrel v1.00 16-bit (11/8/97) by Orvane"
                      : "Tandrel v1.00 32-bit (11/8/97) by Orvane";
}

void PrintUsage(const char* banner, bool flavour16Bit) {
  PrintLine({banner});
  PrintLine({" Usage: Tandrel <config-file>"});
  PrintLine({"    or: Tandrel <source-dir> <destination-dir>"});
  PrintLine({});
  PrintLine({" Tandrel synchronises the contents of source-dir and destination-dir."});
  PrintLine({"  Both directories must exist for Tandrel to run. Subdirectories missing from"});
  PrintLine({"  either directory will be created as necessary."});
  PrintLine({" config-file format is:"});
  PrintLine({"   <source-dir>=<destination-dir>"});
  PrintLine({"      ..."});
  PrintLine({"      ..."});
  PrintLine({});
  PrintLine({" An optional ! as the first character of a line makes the synchronisation"});
  PrintLine({" one way only. (Source files copied to destination, but not the reverse.)"});
  PrintLine({flavour16Bit ? " Long filenames are fully supported in the 32-bit version."
                          : " Long filenames are fully supported in this version."});
}

void ShowUsage() {
  PrintUsage(BannerText, kFlavour16Bit);
  std::fflush(stdout);
  std::exit(0);
}
