// What the services of each operating system give the code that both share
// (file_system_shared.cc), and what that code gives them. Included by the services only.
#ifndef TANDREL_PLATFORM_FILE_SYSTEM_OS_H_
#define TANDREL_PLATFORM_FILE_SYSTEM_OS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/directory_listing.h"
#include "platform/file_system.h"

namespace platform {

// Records `dosError` as the last error and returns -1.
int FailWith(int dosError);

// A name for a new temporary file beside a target: the temporary prefix, this host's tag in
// 16 lowercase hexadecimal digits, a hyphen, this process's id, a hyphen and a counter that
// grows with every call. No two calls of one process repeat.
std::string NewTemporaryName();

// True when `name` has exactly the form NewTemporaryName gives, made by any process on any
// host: the prefix, a host tag, a process id and a counter (the numbers in decimal without
// leading zeros), nothing else. The host tag and the process id go to `hostTag` and
// `processId`. The form of earlier versions, without a host tag, counts as well, with
// `*tagged` false; otherwise `*tagged` is true.
bool IsTemporaryName(const char* name, bool* tagged, std::uint64_t* hostTag,
                     unsigned long* processId);

// True when `name` has the form of a temporary file (IsTemporaryName), which a listing leaves
// out. `*leftOver` tells whether the listing also removes it: only when a process of this host
// (see os::HostTag) other than this one made it and that process has ended, so that no run
// still writing it, here or on another machine sharing the directory, loses it. A name
// without a host tag is never removed: which host made it cannot be told.
bool IsTemporaryEntry(const char* name, bool* leftOver);

// Copies `text` into `copy`. Returns false, with `copy` as it was, when the memory for it
// cannot be had.
bool CopyText(const char* text, std::string* copy);

// Of the `count` roots `roots` (an empty one is not in use and never matches), the index of
// the one that `path` names or lies below, the longest if several do, or -1 when none.
// Components are separated by any of the characters of `separators`; a root may end in one.
// `*relative` gets the rest of `path` after the root and the separators that follow it ("" for
// the root itself).
int RootOf(const char* path, const char* const* roots, int count, const char* separators,
           const char** relative);

// The identity of a file from the `count` fields that describe it; never 0. A change of one
// field always gives another value; fields that differ in more than one place give the same
// value by a chance of about 2^-64.
FileIdentity MixIdentity(const std::uint64_t* fields, std::size_t count);

namespace os {

// Lists the directory that the search `pattern` names (a directory path, a separator and
// kSearchPattern) into `listing`: directories and ordinary files only, each with its
// identity. Temporary files (IsTemporaryName) are left out, and removed when the process
// that made them has ended. Returns 0 or a DOS error code; may throw std::bad_alloc.
int ListDirectory(const char* pattern, DirectoryListing* listing);

// FindNestedRoot, which turns a failed allocation into -1; may throw std::bad_alloc.
int NestedRoot(const char* outerRoot, const char* innerRoot, char* relative, std::size_t capacity);

// This process's id.
unsigned long ProcessId();

// What tells the process ids of this host apart from those of every other: on POSIX the boot
// id of the running kernel with this process's PID namespace, else the host name; on Windows
// the computer name. Never 0; the same for the whole run.
std::uint64_t HostTag();

// False only when no process with this id is running.
bool ProcessMayBeRunning(unsigned long processId);

// For tests: resolves paths below a root one component at a time, as on a kernel without
// openat2, when `walk` is true (POSIX only).
void UseComponentWalk(bool walk);

// For tests: every way of naming an unnamed file fails, as on a kernel or for a user that
// allows neither, while `refuse` is true; what was learned of each device is forgotten
// (POSIX only).
void RefuseNamingUnnamedFiles(bool refuse);

// For tests: forgets what was learned of each device, and closes the handles that kept it true
// (POSIX only).
void ForgetDeviceFacts();

// For tests: `hook` runs in CommitReplacement of an update right after the last look at the
// target and before the copy takes its place; null (the program's case) runs nothing (POSIX
// only).
void SetBeforeStepIntoPlace(void (*hook)());

// For tests: `hook` runs in CommitReplacement of an update after the copy and the target were
// exchanged and a save was found in what came out, before each try to swap the names back;
// null runs nothing (POSIX only).
void SetAfterExchange(void (*hook)());

// Where the services flush what they wrote to the device (POSIX only).
enum class FlushPoint {
  kCopy,                // a replacement file, before the step into place
  kCopyAfterStep,       // the file put in place, after the step
  kStampAfterStep,      // on the kernel's FAT, the file once more, with its own stamp
  kDirectoryAfterStep,  // its directory, after the step
  kMadeDirectory,       // a directory just made, and the directory that holds it
  kFileSystem,          // a whole file system changed during the pair (FlushChanges)
};

// For tests: `hook` runs before every flush with where it is made; a result other than 0 is
// taken as the error of that flush, which is then not made. Null (the program's case) runs
// nothing (POSIX only).
void SetFlushHook(int (*hook)(FlushPoint point));

// For tests: while `always` is true, the file and its directory are flushed after the step
// into place on every file system, a journaled one too (POSIX only).
void FlushAfterStepEverywhere(bool always);

// For tests: `hook` runs in CommitReplacement once the copy is in place, before its stamp is
// read back; null runs nothing (POSIX only).
void SetAfterStepIntoPlace(void (*hook)());

// For tests: `hook` runs once a path below a root is resolved to the directory held for it,
// before the call goes on in that directory; null (the program's case) runs nothing (Windows
// only).
void SetPauseAfterLocating(void (*hook)(const char* path));

// The system calls whose answer a test may choose (POSIX only).
enum class SystemCall {
  kOpenat2,           // a path opened below a root in one call
  kRenameNoReplace,   // the exclusive rename
  kExchange,          // the exchange of two names
  kLink,              // the hard link that stands in for the exclusive rename
  kRenameOverTarget,  // the rename of an update's copy over its target
  kRenameAfterLook,   // an add's rename once a look found the name free (no exclusive rename)
  kPinDevice,         // the handle that keeps what is learned of a file system true
};

// For tests: `hook` is asked before each call of SystemCall and returns the error that the call
// fails with instead of being made, or 0 for the call to be made; null (the program's case)
// makes every call (POSIX only).
void SetInjectedFailure(int (*hook)(SystemCall call));

}  // namespace os
}  // namespace platform

#endif  // TANDREL_PLATFORM_FILE_SYSTEM_OS_H_
