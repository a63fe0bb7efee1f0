#include "reconcile/reconcile.h"

#include <cstring>

#include "platform/console.h"
#include "platform/stamp.h"
#include "reconcile/file_copier.h"
#include "reconcile/target_lookup.h"
#include "snapshot/path.h"

namespace {

// What the passes changed last, since their changes were last flushed: the one whose line
// reports that they could not all be put on the device.
enum class ChangeKind { kNone, kDirectory, kAdd, kUpdate };
struct LastChange {
  ChangeKind kind;
  PathBuffer source;
  PathBuffer target;
};
LastChange lastChange;

void RememberChange(ChangeKind kind, const PathBuffer& source, const PathBuffer& target) {
  lastChange.kind = kind;
  std::memcpy(lastChange.source.text, source.text, source.length + 1);
  lastChange.source.length = source.length;
  std::memcpy(lastChange.target.text, target.text, target.length + 1);
  lastChange.target.length = target.length;
}

bool IsDirectory(const DirEntry* entry) { return (entry->record.attribute & kAttrDirectory) != 0; }

void ReconcileLevel(PathBuffer* source, PathBuffer* target, DirEntry* sourceList,
                    DirEntry* targetList);

// Reports an entry whose path would not fit the path limit; nothing is done for it.
void ReportTooLong(const PathBuffer& directory, const char* name) {
  bool needsSeparator =
      directory.length == 0 || directory.text[directory.length - 1] != kPathSeparator;
  const char separator[2] = {needsSeparator ? kPathSeparator : '\0', '\0'};
  PrintProblem({"Skipping ", directory.text, separator, name, ": path too long."});
}

// True when the entry's path fits in `path` (extended by its name) and, for a directory,
// leaves room to name its contents.
bool FitsPath(PathBuffer* path, const DirEntry* entry) {
  return AppendName(path, entry->record.name) && (!IsDirectory(entry) || CanHoldEntries(*path));
}

void ReconcileEntry(PathBuffer* source, PathBuffer* target, DirEntry* entry, DirEntry* found) {
  const char* sourcePath = source->text;
  const char* targetPath = target->text;
  if (found == nullptr) {
    if (IsDirectory(entry)) {
      PrintLine({"Creating directory ", targetPath, "."});
      if (platform::MakeDirectory(targetPath, sourcePath) != 0) {
        PrintProblem({"Could not make directory ", targetPath, "."});
        PrintProblem({" Directory ", targetPath, " is still unsynchronised."});
        return;
      }
      RememberChange(ChangeKind::kDirectory, *source, *target);
      ReconcileLevel(source, target, entry->children, nullptr);
      return;
    }
    PrintLine({"Adding file ", targetPath, "."});
    if (!CopyFileWithTime(sourcePath, targetPath, platform::ReplaceMode::kAdd, 0)) {
      PrintProblem({"Could not add file ", targetPath, "!"});
    } else {
      RememberChange(ChangeKind::kAdd, *source, *target);
    }
    return;
  }
  if (IsDirectory(entry) != IsDirectory(found)) {
    PrintProblem({"Cannot synchronise ", sourcePath, " and ", targetPath, ":"});
    PrintProblem({" Objects are not the same type. (One is directory, one is not.)"});
    return;
  }
  if (IsDirectory(entry)) {
    ReconcileLevel(source, target, entry->children, found->children);
    return;
  }
  const StampOrder order = CompareStamps(
      FileStamp{entry->record.time, entry->record.date}, RecordClock(entry->record.searchState),
      FileStamp{found->record.time, found->record.date}, RecordClock(found->record.searchState));
  if (order == StampOrder::kCannotTell) {
    // A wall clock without a zone that may be either side of the other file's time: which
    // edit is the newer cannot be known, so neither replaces the other.
    PrintProblem({"Could not update file ", targetPath, " with file ", sourcePath});
    return;
  }
  if (order == StampOrder::kNewer) {
    PrintLine({"Updating file ", targetPath, "."});
    if (!CopyFileWithTime(sourcePath, targetPath, platform::ReplaceMode::kUpdate,
                          RecordIdentity(found->record))) {
      PrintProblem({"Could not update file ", targetPath, " with file ", sourcePath});
    } else {
      RememberChange(ChangeKind::kUpdate, *source, *target);
    }
  }
}

// One directory level. `source` and `target` hold the two directory paths; each entry's
// paths are composed in the same buffers and cut back afterwards, so a level keeps only a
// few words on the stack however deep the tree.
void ReconcileLevel(PathBuffer* source, PathBuffer* target, DirEntry* sourceList,
                    DirEntry* targetList) {
  if (sourceList == nullptr) {
    return;
  }
  const std::size_t sourceLength = source->length;
  const std::size_t targetLength = target->length;
  TargetLookup lookup(sourceList, targetList);
  for (DirEntry* entry = FirstEntry(sourceList); entry != nullptr; entry = entry->Next()) {
    // Every source entry is looked up in turn, one that is skipped below too, so that each
    // one's match does not depend on the lengths of the paths.
    DirEntry* found = lookup.Find(entry);
    if (!FitsPath(source, entry)) {
      TruncatePath(source, sourceLength);
      ReportTooLong(*source, entry->record.name);
      continue;
    }
    // Where names are case-sensitive, an entry found only by ignoring case lives under its
    // own spelling: a path spelled the source's way would name something that is not there.
    const DirEntry* targetName = found != nullptr && !kNamesIgnoreCase ? found : entry;
    if (!FitsPath(target, targetName)) {
      TruncatePath(source, sourceLength);
      TruncatePath(target, targetLength);
      ReportTooLong(*target, targetName->record.name);
      continue;
    }
    ReconcileEntry(source, target, entry, found);
    TruncatePath(source, sourceLength);
    TruncatePath(target, targetLength);
  }
}

}  // namespace

bool IsNewer(std::uint16_t sourceDate, std::uint16_t sourceTime, std::uint16_t targetDate,
             std::uint16_t targetTime) {
  return sourceDate > targetDate || (sourceDate == targetDate && sourceTime > targetTime);
}

StampOrder OrderOfInstants(const std::int64_t* source, int sourceCount, const std::int64_t* target,
                           int targetCount) {
  for (int i = 0, j = 0; i < sourceCount && j < targetCount;) {
    if (source[i] == target[j]) {
      return StampOrder::kSame;
    }
    if (source[i] < target[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  if (source[0] > target[targetCount - 1]) {
    return StampOrder::kNewer;
  }
  if (source[sourceCount - 1] < target[0]) {
    return StampOrder::kOlder;
  }
  return StampOrder::kCannotTell;
}

namespace {

// Whether the instant `instant` is one that `wallClock`, read by `clock`, stands for: one of
// the two cheap cases a settled pair meets, tried before every reading is worked out.
bool IsReadingOf(std::int64_t instant, const FileStamp& wallClock, const StampClock& clock) {
  const std::int64_t wall = TimeFromStamp(wallClock);
  if (instant == wall - std::int64_t{clock.mountOffsetMinutes} * 60) {
    return true;  // the mount's own reading: written through it by a program in UTC
  }
  const FileStamp local = LocalWallClock(instant);
  return local.date == wallClock.date && local.time == wallClock.time &&
         TimeFromStamp(local) == wall;
}

}  // namespace

StampOrder CompareStamps(const FileStamp& source, const StampClock& sourceClock,
                         const FileStamp& target, const StampClock& targetClock) {
  if (!sourceClock.wallClock && !targetClock.wallClock) {
    if (IsNewer(source.date, source.time, target.date, target.time)) {
      return StampOrder::kNewer;
    }
    if (IsNewer(target.date, target.time, source.date, source.time)) {
      return StampOrder::kOlder;
    }
    return StampOrder::kSame;
  }
  if (sourceClock.wallClock && targetClock.wallClock) {
    if (source.date == target.date && source.time == target.time) {
      return StampOrder::kSame;  // one wall clock: the same local readings
    }
  } else if (!sourceClock.wallClock) {
    if (IsReadingOf(TimeFromStamp(source), target, targetClock)) {
      return StampOrder::kSame;
    }
  } else if (IsReadingOf(TimeFromStamp(target), source, sourceClock)) {
    return StampOrder::kSame;
  }
  std::int64_t sourceInstants[kMaxStampInstants];
  std::int64_t targetInstants[kMaxStampInstants];
  const int sourceCount = StampInstants(source, sourceClock, sourceInstants);
  const int targetCount = StampInstants(target, targetClock, targetInstants);
  return OrderOfInstants(sourceInstants, sourceCount, targetInstants, targetCount);
}

bool ReconcileDirectory(const char* sourceDir, const char* targetDir, DirEntry* sourceList,
                        DirEntry* targetList) {
  PathBuffer source;
  PathBuffer target;
  if (!SetPath(&source, sourceDir)) {
    PrintProblem({"Skipping ", sourceDir, ": path too long."});
    return true;
  }
  if (!SetPath(&target, targetDir)) {
    PrintProblem({"Skipping ", targetDir, ": path too long."});
    return true;
  }
  ReconcileLevel(&source, &target, sourceList, targetList);
  return true;
}

bool FlushReconciledChanges() {
  const ChangeKind kind = lastChange.kind;
  lastChange.kind = ChangeKind::kNone;
  if (platform::FlushChanges() == 0) {
    return true;
  }
  const char* source = lastChange.source.text;
  const char* target = lastChange.target.text;
  switch (kind) {
    case ChangeKind::kDirectory:
      PrintProblem({"Could not make directory ", target, "."});
      break;
    case ChangeKind::kAdd:
      PrintProblem({"Could not add file ", target, "!"});
      break;
    case ChangeKind::kUpdate:
      PrintProblem({"Could not update file ", target, " with file ", source});
      break;
    case ChangeKind::kNone:
      // Every change attempted failed, and each failure has its line already.
      break;
  }
  return false;
}
