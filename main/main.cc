// The entry point: the command line, the usage text and the frame around every run.
#include <cstring>

#include "main/pair_driver.h"
#include "main/usage.h"
#include "options/options_reader.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/flavour.h"
#include "platform/run.h"

namespace {

// The whole run; the usage text ends the process from within.
int Synchronise(int argc, char** argv) {
  int arguments = argc - 1;
  if (arguments < 1 || arguments > 2) {
    ShowUsage();
  }
  if (std::strcmp(argv[1], "/?") == 0 || std::strcmp(argv[1], "?") == 0) {
    ShowUsage();
  }
  if (arguments == 2) {
    PrintLine({"Beginning synchronisation..."});
    ProcessPair(argv[1], argv[2]);
  } else {
    PrintLine({"Processing options file..."});
    ProcessOptionsFile(argv[1], ProcessPair);
  }
  PrintLine({});
  PrintLine({"Synchronisation finished. Program exiting."});
  return ProblemReported() ? 1 : 0;
}

}  // namespace

// Exit status: 0 when the run wrote no problem line, 1 when it wrote any.
int main(int argc, char** argv) {
  BannerText = BannerFor(kFlavour16Bit);
  platform::StartPlatform(&argc, &argv);
  // The work recurses once per directory level, so it runs on a stack as deep as the longest
  // path needs whatever limit the caller set.
  return platform::RunWork(Synchronise, argc, argv);
}
