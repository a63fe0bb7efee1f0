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

// What each scan of a pair leaves out where one tree lies inside the other, so that neither
// is copied into itself: in the outer tree the inner tree's root, found by identity; in the
// inner tree the entry at the same relative path, which would map onto the inner root
// itself (in any case of its letters where the outer tree's file system matches names that
// way; where it tells them apart, a name that differs in case is a directory of its own).
struct Nesting {
  bool sameDirectory = false;
  LeftOutPath source;
  LeftOutPath destination;
  char relative[kMaxPath + 1];
};

void FindNesting(const char* source, const char* destination, Nesting* nesting) {
  int result =
      platform::FindNestedRoot(source, destination, nesting->relative, sizeof(nesting->relative));
  if (result == 2) {
    nesting->sameDirectory = true;
  } else if (result == 1) {
    nesting->source = {nesting->relative, false};
    nesting->destination = {nesting->relative,
                            platform::NamesIgnoreCaseAlong(source, nesting->relative)};
  } else if (platform::FindNestedRoot(destination, source, nesting->relative,
                                      sizeof(nesting->relative)) == 1) {
    nesting->destination = {nesting->relative, false};
    nesting->source = {nesting->relative,
                       platform::NamesIgnoreCaseAlong(destination, nesting->relative)};
  }
}

// Scans both trees. Returns false, with nothing left allocated, after reporting the tree
// that could not be read. An empty name is no directory: it is never taken for the root.
bool ScanBoth(const char* source, const char* destination, const Nesting& nesting,
              DirEntry** primary, DirEntry** secondary) {
  PrintLine({});
  PrintLine({"Reading primary directory. (", source, ")"});
  if (source[0] == '\0') {
    SetScanStatus(ScanNotFound);
    ReportScanFailure(source);
    return false;
  }
  if (destination[0] != '\0') {
    *primary = ReadDirectory(source, kPairScanFlags, nesting.source);
    if (IsScanFailure(*primary)) {
      ReportScanFailure(source);
      return false;
    }
  }
  PrintLine({"Reading secondary directory. (", destination, ")"});
  if (destination[0] == '\0') {
    SetScanStatus(ScanNotFound);
    ReportScanFailure(destination);
    return false;
  }
  *secondary = ReadDirectory(destination, kPairScanFlags, nesting.destination);
  if (IsScanFailure(*secondary)) {
    FreeDirectory(*primary);
    *primary = nullptr;
    ReportScanFailure(destination);
    return false;
  }
  return true;
}

}  // namespace

void ProcessPair(const char* source, const char* destination) {
  bool oneWay = source[0] == '!';
  if (oneWay) {
    ++source;
  }
  bool named = source[0] != '\0' && destination[0] != '\0';
  Nesting nesting;
  if (named) {
    FindNesting(source, destination, &nesting);
    // Everything below the two directories is reached without following a link.
    platform::ConfineToTrees(source, destination);
  }
  DirEntry* primary = nullptr;
  DirEntry* secondary = nullptr;
  bool scanned = ScanBoth(source, destination, nesting, &primary, &secondary);
  if (scanned) {
    // The same directory given twice is already in step with itself.
    PrintLine({"Performing synchronisation first pass."});
    PrintLine({" (Tandrel directory ", destination, " with ", source, ".)"});
    if (!nesting.sameDirectory) {
      ReconcileDirectory(source, destination, primary, secondary);
    }
    if (!oneWay) {
      PrintLine({"Performing synchronisation second pass."});
      PrintLine({" (Tandrel directory ", source, " with ", destination, ".)"});
      if (!nesting.sameDirectory) {
        ReconcileDirectory(destination, source, secondary, primary);
      }
    }
  }
  FreeDirectory(primary);
  FreeDirectory(secondary);
  if (named) {
    // Every change of the pair is on the device before the pair ends.
    FlushReconciledChanges();
    platform::EndConfinement();
  }
}
