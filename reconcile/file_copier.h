// The file copier: makes the file at a target path a byte-for-byte copy of a source file and
// gives it the source's date and time.
#ifndef TANDREL_RECONCILE_FILE_COPIER_H_
#define TANDREL_RECONCILE_FILE_COPIER_H_

#include "platform/file_system.h"

// The working buffer, and the buffer of the copier's own used when the heap cannot supply it.
constexpr unsigned kCopyBlockSize = 0x9000;
constexpr unsigned kFallbackBlockSize = 0x2000;

// Copies `sourcePath` to `targetPath`. The bytes go to a temporary file beside the target,
// which gets the stamp the source had when it was opened and then takes the target's place in
// one step, so the target is never seen half written. kAdd never replaces anything already at
// the target path; kUpdate replaces only the ordinary, owner-writable file whose identity is
// `seenTarget` (the scan's; 0 for an add), so an edit saved since the scan is kept. A source
// that changes while it is copied is not passed off as copied. Returns false, with the target
// as it was and nothing printed, when the copy could not be made. When only the stamp could
// not be carried over, writes one line saying so and returns true.
bool CopyFileWithTime(const char* sourcePath, const char* targetPath, platform::ReplaceMode mode,
                      FileIdentity seenTarget);

#endif  // TANDREL_RECONCILE_FILE_COPIER_H_
