#include "main/pair_driver.h"

#include <string>

#include "platform/console.h"
#include "reconcile/reconcile.h"
#include "snapshot/scanner.h"

namespace {

constexpr std::uint32_t kPairScanFlags = ScanRecurse | ScanDropDots;

void ReportScanFailure(const char* path) {
  PrintProblem({"Error reading directory ", path, ":"});
  std::int32_t status = GetScanStatus();
  if (status == ScanNoMemory) {
    PrintProblem({"Not enough memory to perform synchronisation."});
    PrintProblem({" (Couldn't allocate file list.)"});
  } else if (status == ScanNotFound) {
    PrintProblem({"Could not find target directory."});
  } else {
    PrintProblem({"An unknown error occurred - value ", std::to_string(status).c_str(), "."});
    PrintProblem({"Please refer to the programmer..."});
  }
}

bool IsScanFailure(const DirEntry* snapshot) {
  return snapshot == nullptr && GetScanStatus() != ScanEmpty;
}

}  // namespace

void ProcessPair(const char* source, const char* destination) {
  bool oneWay = source[0] == '!';
  if (oneWay) {
    ++source;
  }
  DirEntry* primary = nullptr;
  DirEntry* secondary = nullptr;
  // Everything below the two directories is reached without following a link.
  platform::ConfineToTrees(source, destination);
  try {
    PrintLine({});
    PrintLine({"Reading primary directory. (", source, ")"});
    primary = ReadDirectory(source, kPairScanFlags);
    if (IsScanFailure(primary)) {
      throw source;
    }
    PrintLine({"Reading secondary directory. (", destination, ")"});
    secondary = ReadDirectory(destination, kPairScanFlags);
    if (IsScanFailure(secondary)) {
      throw destination;
    }
  } catch (const char* failedPath) {
    FreeDirectory(primary);
    platform::EndConfinement();
    ReportScanFailure(failedPath);
    return;
  }
  PrintLine({"Performing synchronisation first pass."});
  PrintLine({" (Tandrel directory ", destination, " with ", source, ".)"});
  ReconcileDirectory(source, destination, primary, secondary);
  if (!oneWay) {
    PrintLine({"Performing synchronisation second pass."});
    PrintLine({" (Tandrel directory ", source, " with ", destination, ".)"});
    ReconcileDirectory(destination, source, secondary, primary);
  }
  FreeDirectory(primary);
  FreeDirectory(secondary);
  platform::EndConfinement();
}
