// The command line as a whole program sees it: the usage text, what counts as a request for
// it, and what is taken as an options file or a destination instead.
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

// The 16-bit and 32-bit programs print the same text except in two places, the width in the banner
// and the closing line on long filenames, so the flavour is asked for twice.
std::string UsageText() {
  return std::string(kFlavour16Bit ? "Tandrel v1.00 16-bit (11/8/97) by Orvane\n"
                                   : "Tandrel v1.00 32-bit (11/8/97) by Orvane\n") +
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
         " one way only. (Source files copied to destination, but not the reverse.)\n" +
         (kFlavour16Bit ? " Long filenames are fully supported in the 32-bit version.\n"
                        : " Long filenames are fully supported in this version.\n");
}

using E2eCommandLineTest = EndToEndTest;

// Any number of arguments other than one or two asks for the usage text, and so does a first
// argument of "/?" or "?", even when a real directory follows it.
TEST_F(E2eCommandLineTest, UsageTextEndsTheRunWithStatusZeroAndTouchesNothing) {
  MakeDir("src");
  MakeFile("src/a", "alpha");
  MakeDir("dst");
  static const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no arguments", {}},
      {"three arguments", {"src", "dst", "extra"}},
      {"four arguments", {"src", "dst", "x", "y"}},
      {"slash question mark alone", {"/?"}},
      {"question mark alone", {"?"}},
      {"slash question mark before a real directory", {"/?", "dst"}},
      {"question mark before a real directory", {"?", "dst"}},
  };
  // One snapshot serves all the cases, because no case may change the tree; a change made by one
  // of them would show in the later ones too.
  const Tree before = Snapshot();
  for (const auto& c : cases) {
    ExpectRun(Run(c.args), UsageText(), 0, c.name);
    EXPECT_EQ(Snapshot(), before) << c.name;
  }
}

// Each lookalike is one argument close to "/?" or "?". The ones with a blank show that arguments
// are not trimmed before they are compared. No such file exists in the test's folder, hence status
// 1.
TEST_F(E2eCommandLineTest, LookalikesOfTheHelpRequestAreOptionsFiles) {
  static const char* const cases[] = {"-?", "/h", "??", "/?x", "?/", " ?", "/? "};
  for (const char* argument : cases) {
    ExpectRun(Run({argument}),
              OptionsRun(std::string("Could not open specified option file ") + argument + ".\n"),
              1, argument);
  }
}

// The same word in first place gives the usage text. Here both reading lines come out before the
// missing directory is reported.
TEST_F(E2eCommandLineTest, HelpRequestAsSecondArgumentIsADestination) {
  MakeDir("src");
  ExpectRun(Run({"src", "/?"}),
            CommandRun("\nReading primary directory. (src)\n"
                       "Reading secondary directory. (/?)\n"
                       "Error reading directory /?:\n"
                       "Could not find target directory.\n"),
            1);
}

// A run whose messages are lost has not done what it says: the exit status tells so.
TEST_F(E2eCommandLineTest, OutputThatCannotBeWrittenFailsTheRun) {
  TANDREL_POSIX_ONLY("/dev/full");
  MakeDir("src");
  MakeFile("src/a", "alpha");
  MakeDir("dst");
  RunOptions toFullDisk;
  toFullDisk.outputTo = "/dev/full";
  RunResult result = Run({"src", "dst"}, toFullDisk);
  // Standard output goes to the device, so there is no text to compare and ExpectRun is not used.
  // The copy itself must still have been made.
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadContents("dst/a"), "alpha");
}

}  // namespace
}  // namespace e2e
