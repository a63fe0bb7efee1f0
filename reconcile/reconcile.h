// The reconcile pass: brings a target directory tree up to date from a source tree, using
// the snapshots of both taken before the pass. It creates what only the source has, replaces
// older files, reports type clashes, and never deletes or rescans.
#ifndef TANDREL_RECONCILE_RECONCILE_H_
#define TANDREL_RECONCILE_RECONCILE_H_

#include "snapshot/scanner.h"

// Brings `targetDir` up to date from `sourceDir`. The lists are any node of a snapshot list
// or null; they are read, never changed. Writes a line for every directory created, every
// file added or updated and every problem, in walk order. Each source entry is compared with
// the target entry that TargetLookup finds for it (target_lookup.h). Always returns true.
bool ReconcileDirectory(const char* sourceDir, const char* targetDir, DirEntry* sourceList,
                        DirEntry* targetList);

// Puts on the device what the passes since the last call changed (platform::FlushChanges).
// When that fails, writes the failure line of the last directory made or file added or
// updated ("Could not make directory ...", "Could not add file ...!", "Could not update file
// ... with file ..."), whose line told of a change that may not be on the device, and returns
// false. A call after no change flushes nothing and returns true.
bool FlushReconciledChanges();

// True when a file with stamp (sourceDate, sourceTime) is newer than one with (targetDate,
// targetTime): the date decides first, the time only at equal dates.
bool IsNewer(std::uint16_t sourceDate, std::uint16_t sourceTime, std::uint16_t targetDate,
             std::uint16_t targetTime);

// How the date and time of a source file stand to a target's.
enum class StampOrder {
  kNewer,       // the source is newer: it replaces the target
  kOlder,       // the source is older
  kSame,        // the same age
  kCannotTell,  // the instants either could stand for overlap: neither may replace the other
};

// The order of two files by the instants each could stand for (StampInstants), each list
// ascending: the same age when an instant of one is an instant of the other (instants are
// floored to the two-second step); newer only when the source is newer than every instant of
// the target's, older only when older than all of them; else it cannot be told.
StampOrder OrderOfInstants(const std::int64_t* source, int sourceCount, const std::int64_t* target,
                           int targetCount);

// How a source stamp read by `sourceClock` stands to a target stamp read by `targetClock`.
// Two stamps of instants compare by IsNewer; a wall clock of a FAT file system without a zone
// by the instants it can stand for (OrderOfInstants).
StampOrder CompareStamps(const FileStamp& source, const StampClock& sourceClock,
                         const FileStamp& target, const StampClock& targetClock);

#endif  // TANDREL_RECONCILE_RECONCILE_H_
