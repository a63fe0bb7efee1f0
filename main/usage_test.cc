/*
 * Prints the usage text of both flavours into a string and compares it as a whole with the
 * expected text, so that a missing, added or reordered line fails.
 */
#include "main/usage.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"

namespace {

// The whole usage text up to its long-filename line, which differs by flavour.
constexpr char kUsageBody[] =
    " Usage: Tandrel <config-file>\n"
    "    or: Tandrel <source-dir> <destination-dir>\n"
    "\n"
    " Tandrel synchronises the contents of source-dir and destination-dir.\n"
    "  Both directories must exist for Tandrel to run. Subdirectories missing from\n"
    "  either directory will be created as necessary.\n"
    " config-file format is:\n"
    "   <source-dir>=<destination-dir>\n"
    "      ...\n"
    "      ...\n"
    "\n"
    " An optional ! as the first character of a line makes the synchronisation\n"
    " one way only. (Source files copied to destination, but not the reverse.)\n";

TEST(UsageTest, EachFlavourPrintsItsWholeText) {
  static const struct {
    const char* name;
    bool flavour16Bit;
    const char* expected;
  } cases[] = {
      {"16-bit", true,
       " Long filenames are fully supported in the 32-bit version.\n"},
      {"32-bit", false, " Long filenames are fully supported in this version.\n"},
  };
  for (const auto& c : cases) {
    std::string output;
    CaptureConsole(&output);
    PrintUsage(BannerFor(c.flavour16Bit), c.flavour16Bit);
    // Ends the capture before output goes out of scope at the end of the iteration.
    CaptureConsole(nullptr);
    // Put together here from the case name, so that a wrong choice in BannerFor does not pass
    // unnoticed.
    std::string banner = std::string("Tandrel v1.00 ") + c.name + " (11/8/97) by Orvane\n";
    EXPECT_EQ(output, banner + kUsageBody + c.expected) << c.name;
    // Usage text is written with PrintLine, not PrintProblem, and must leave the problem flag
    // unset.
    EXPECT_FALSE(ProblemReported()) << c.name;
  }
}

}  // namespace
