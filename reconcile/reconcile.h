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

#endif  // TANDREL_RECONCILE_RECONCILE_H_
