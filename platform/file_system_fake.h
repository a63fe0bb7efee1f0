// Control of the in-memory fake of the file-system services, for unit tests. A test binary
// links the fake in place of the operating system's services.
//
// The fake keeps one tree of directories and ordinary files. Paths use '/' (the platform
// separator works too), relative ones ("src/a/b") and absolute ones ("/src/a") naming the same
// place; the empty path and "/" are the root, which always exists. Every directory lists "."
// and ".." (unless a test says otherwise), and every listing comes in ascending byte order of
// the names. A search pattern is a directory path, a separator and "*.*". An open file keeps
// the file it opened when a replacement takes its path, as on POSIX. Every node has an
// identity that changes whenever the file is written, stamped or replaced (FakeAddFile on an
// existing path replaces it). While the services are confined, a search marks each directory
// that is one of the roots (RecordRoots), as the directory found at the root's path when the
// confinement began. Replacement files have no
// name until they are committed, so nothing of a copy that failed is ever seen in the tree.
// Names are compared byte for byte: the fake is case-sensitive, as POSIX file systems are.
//
// Between ConfineToTrees and EndConfinement every service but OpenFollowingLinks fails with
// DOS error 3 on a path with a ".." component after its root, as the real services do, and on
// a path that is not at or below one of the two roots, which the real ones would use as it is:
// so a logic test sees any call that would leave the trees. Roots are compared by their names
// ("src" and "/src/" are one root) and may themselves hold "..". Outside a confinement paths
// are taken as they are, ".." included.
#ifndef TANDREL_PLATFORM_FILE_SYSTEM_FAKE_H_
#define TANDREL_PLATFORM_FILE_SYSTEM_FAKE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "platform/file_system.h"

// Empties the fake file system and forgets every planted failure.
void FakeReset();

// Makes the `nth` call of AllocateMemory from now fail (1: the next one); 0 fails none.
void FakeFailAllocation(int nth);

// Blocks from AllocateMemory not yet released.
std::size_t FakeLiveAllocations();

// Makes the `nth` call from now of a service that allocates memory of its own (FindFirst,
// MakeDirectory, OpenRegularNoFollow, OpenFollowingLinks, ReadFile, WriteFile,
// BeginReplacement, CommitReplacement, ConfineToTrees) fail as when that memory cannot be had:
// it does nothing and fails with DOS error 8. ConfineToTrees, which returns nothing, then
// leaves every path refused with that error until EndConfinement. 1: the next one; 0 fails
// none. AllocateMemory has its own failures (FakeFailAllocation).
void FakeFailServiceAllocation(int nth);

// Calls of the services that FakeFailServiceAllocation counts, failed ones included.
std::size_t FakeServiceAllocationCalls();

// --- Building the tree. Missing parent directories are made on the way, with the clock's
// stamp; an existing entry at the path is replaced.

// Adds a directory.
void FakeAddDirectory(const std::string& path);

// Adds an ordinary file with the given contents and stamp. A read-only file is one that its
// owner may not write: it cannot be replaced.
void FakeAddFile(const std::string& path, const std::string& contents, FileStamp stamp,
                 bool readOnly = false);

// Makes `at` name the directory at `path` as well, as a bind mount does: one directory
// reached by two paths, a loop where `at` lies below `path`. An entry at `at` is replaced.
void FakeBindDirectory(const std::string& path, const std::string& at);

// Removes the entry at `path` with everything below it (of a bound directory, only the name
// at `path`).
void FakeRemove(const std::string& path);

// The stamp that directories made and files written from now on get; a fixed day until set.
void FakeSetClock(FileStamp stamp);

// Puts the directory at `path` and everything below it on a FAT file system without a zone,
// mounted with `mountOffsetMinutes` (wall clock = instant + offset): its files are listed with
// their stamps as wall clocks (StampClock); the stamp a file there is given (FakeAddFile) and
// FakeStampOf reports is the wall clock it holds; GetFileStamp gives that clock read as local
// time and SetFileStamp stores an instant's local wall clock, as the real services do.
void FakeMountZonelessFat(const std::string& path, int mountOffsetMinutes);

// Lists the directory at `path` without its "." and ".." entries, as a DOS root directory is
// listed; an empty one then gives DOS error 18 on find first.
void FakeOmitDots(const std::string& path);

// --- Looking at the tree.

bool FakeIsFile(const std::string& path);
bool FakeIsDirectory(const std::string& path);

// The contents of the file at `path`; empty when there is no such file.
std::string FakeContents(const std::string& path);

// The stamp of the file or directory at `path`; zero when there is none.
FileStamp FakeStampOf(const std::string& path);

// The identity that a search reports for the entry at `path`, as a scan would record it;
// 0 when there is none.
FileIdentity FakeIdentityOf(const std::string& path);

// The names in the directory at `path`, in byte order, without "." and "..".
std::vector<std::string> FakeNamesIn(const std::string& path);

// --- What the code under test did since the last reset.

// Paths that MakeDirectory created, as they were passed, in order.
const std::vector<std::string>& FakeMadeDirectories();

// Target paths that a committed replacement took, as they were passed, in order.
const std::vector<std::string>& FakeReplacedFiles();

// For every FlushChanges call, in order, how many changes (directories made, replacements
// committed) it found not yet flushed; a failed call counts too.
const std::vector<std::size_t>& FakeFlushes();

// Directories made and replacements committed since the last FlushChanges that succeeded.
std::size_t FakeUnflushedChanges();

// The pattern of every FindFirst call, as it was passed, in order.
const std::vector<std::string>& FakeSearchPatterns();

// The byte count that each ReadFile call asked for, in order.
const std::vector<std::size_t>& FakeReadRequests();

// Calls of AllocateMemory, failed ones included.
std::size_t FakeAllocationCalls();

// Handles from OpenRegularNoFollow, OpenFollowingLinks and BeginReplacement not yet closed,
// committed or abandoned. Every open replacement file is one of them.
std::size_t FakeOpenHandles();

// Searches started by FindFirst that are neither finished nor closed.
std::size_t FakeOpenSearches();

// --- Planting failures. A path names the place the failure belongs to; paths are compared
// after the same normalisation as every other path ("a//b/" is "a/b").

// Find first of the directory at `path` fails with `dosError`.
void FakeFailFindFirst(const std::string& path, int dosError);

// The search of the directory at `path` ends after it has delivered `entries` entries
// (find first counting as one): the next find next fails.
void FakeEndSearchAfter(const std::string& path, int entries);

// Every call of AllocateMemory that asks for exactly `size` bytes fails; 0 fails none.
void FakeFailAllocationsOfSize(std::size_t size);

// MakeDirectory at `path` fails with access denied, and nothing is made.
void FakeFailMakeDirectory(const std::string& path);

// Opening the file at `path` (OpenRegularNoFollow, OpenFollowingLinks) fails with access denied.
void FakeFailOpen(const std::string& path);

// Reading the file at `path` delivers its first `bytesBeforeError` bytes, then fails.
void FakeFailRead(const std::string& path, std::size_t bytesBeforeError);

// The disk is full for a replacement of `targetPath` once it holds `bytesThatFit` bytes: a
// write that would go beyond stores what fits and fails.
void FakeFailWrite(const std::string& targetPath, std::size_t bytesThatFit);

// GetFileStamp on a handle of the file at `path` fails.
void FakeFailGetStamp(const std::string& path);

// SetFileStamp on a handle of the file at `path`, or on a replacement of it, fails.
void FakeFailSetStamp(const std::string& path);

// CommitReplacement for `targetPath` fails; the replacement is removed and the target stays.
void FakeFailCommit(const std::string& targetPath);

// CommitReplacement for `targetPath` puts the file in place but loses the stamp set on it,
// as some file systems do on a rename: it returns 1.
void FakeLoseStampOnCommit(const std::string& targetPath);

// Every FlushChanges from now fails with DOS error 29 (write fault), as when the device
// reports that it could not write what it held; the changes stay unflushed.
void FakeFailFlushChanges();

// The first read from a handle of the file at `path` is followed by a change of the file to
// `contents`, as when someone saves it while it is copied.
void FakeChangeDuringRead(const std::string& path, const std::string& contents);

#endif  // TANDREL_PLATFORM_FILE_SYSTEM_FAKE_H_
