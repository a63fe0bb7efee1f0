// The file-system services that the scanner, the reconcile pass and the copier rest on.
//
// Every call keeps the MS-DOS contract: 0 (or a handle above 0) on success, -1 on failure with
// a DOS error code recorded as the last error (GetLastDosError). One implementation per
// operating system is linked; tests may link an in-memory fake of the same functions instead.
#ifndef TANDREL_PLATFORM_FILE_SYSTEM_H_
#define TANDREL_PLATFORM_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/flavour.h"

// DOS error codes that callers tell apart or that the services report.
constexpr int kDosFileNotFound = 2;
constexpr int kDosPathNotFound = 3;
constexpr int kDosAccessDenied = 5;
constexpr int kDosNotEnoughMemory = 8;
constexpr int kDosNoMoreFiles = 18;
constexpr int kDosWriteFault = 29;
constexpr int kDosReadFault = 30;
constexpr int kDosGeneralFailure = 31;

// Attribute bits of a find record.
constexpr unsigned char kAttrReadOnly = 0x01;
constexpr unsigned char kAttrHidden = 0x02;
constexpr unsigned char kAttrSystem = 0x04;
constexpr unsigned char kAttrDirectory = 0x10;
constexpr unsigned char kAttrArchive = 0x20;

// What a search pattern adds to a directory path: every entry.
constexpr char kSearchPattern[] = "*.*";

// The attribute mask of a search that yields every entry but the volume label.
constexpr unsigned char kFindAllEntries = 0x37;

// Room for a long name and its terminator: 255 bytes, or on Windows 255 UTF-16 units, which
// take up to 765 bytes as UTF-8.
#if defined(_WIN32)
constexpr std::size_t kFindNameSize = 766;
#else
constexpr std::size_t kFindNameSize = 256;
#endif

// Longest composed path, in characters, not counting the terminator.
constexpr std::size_t kMaxPath = kFlavour16Bit ? 255 : 4095;

// The directory separator of this platform.
#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// Whether the file systems of this platform treat names that differ only in case as one.
#if defined(_WIN32)
constexpr bool kNamesIgnoreCase = true;
#else
constexpr bool kNamesIgnoreCase = false;
#endif

#pragma pack(push, 1)
// A directory search record: bytes 0-20 search state (opaque, carried from one find call to
// the next), attribute byte, packed time, packed date, 32-bit size (capped at 0xFFFFFFFF), and
// the zero-terminated name. A copy of a record may end right after the name's terminator.
// Within the search state, bytes 0-7 belong to the search, bytes 8-15 hold the identity of the
// entry found (see RecordIdentity), byte 16 which roots of the pair it is (see RecordRoots) and
// bytes 17-19 how its stamp reads (see RecordClock); all stay valid in every copy of the record.
struct FindRecord {
  unsigned char searchState[21];
  unsigned char attribute;
  std::uint16_t time;
  std::uint16_t date;
  std::uint32_t size;
  char name[kFindNameSize];
};
#pragma pack(pop)

// Bytes of a record up to and including the terminator of its name.
inline std::size_t FindRecordUsedSize(std::size_t nameLength) {
  return offsetof(FindRecord, name) + nameLength + 1;
}

// Where a record's search state keeps the identity of its entry.
constexpr std::size_t kIdentityOffset = 8;

// A fingerprint of what a file was when it was found or opened: on POSIX its device, inode
// (where its file system keeps inode numbers stable), size, nanosecond modification and change
// times and mode; on Windows its last-write and creation times, size and attributes; these
// fields mixed into 64 bits. A change of any of them (a write changes the times) almost always
// gives another value, but not always: two states can mix to the same value, which 64 bits
// cannot rule out. 0 stands for "not known".
using FileIdentity = std::uint64_t;

// The identity of the entry that a search record (or a copy of one) describes.
inline FileIdentity RecordIdentity(const FindRecord& record) {
  FileIdentity identity;
  std::memcpy(&identity, record.searchState + kIdentityOffset, sizeof(identity));
  return identity;
}

// Stores `identity` in a search record.
inline void StoreRecordIdentity(FindRecord* record, FileIdentity identity) {
  std::memcpy(record->searchState + kIdentityOffset, &identity, sizeof(identity));
}

// Where a record's search state tells which of the two roots given to ConfineToTrees its
// entry is: on POSIX the same directory by device and inode, whatever path led to it, such as
// a bind mount of a root inside a tree. A bit for each root; 0 for every other entry, and
// outside a confinement. Windows marks none: its listings leave out every junction and mount
// point, the only ways there to reach a directory by a second path.
constexpr std::size_t kRootsOffset = 16;
constexpr unsigned char kFirstRoot = 1;
constexpr unsigned char kSecondRoot = 2;
static_assert(kRootsOffset >= kIdentityOffset + sizeof(FileIdentity) &&
                  kRootsOffset < sizeof(FindRecord::searchState),
              "the roots byte lies after the identity, within the search state");

inline unsigned char RecordRoots(const FindRecord& record) {
  return record.searchState[kRootsOffset];
}

// How the stamp of a record reads. Most file systems keep an instant, and the stamp is that
// instant in UTC. A FAT file system without a zone (the kernel's vfat and msdos drivers) keeps
// a wall clock, which its mount turns into an instant with an offset of its own: for an entry
// there the stamp is the wall clock the disk holds, and `mountOffsetMinutes` is what the
// mount adds to an instant to write it (wall clock = instant + offset).
struct StampClock {
  bool wallClock = false;
  std::int16_t mountOffsetMinutes = 0;
};

// Where a record's search state keeps its StampClock: a flag byte, then the offset.
constexpr std::size_t kClockOffset = 17;
static_assert(kClockOffset > kRootsOffset && kClockOffset + 3 <= sizeof(FindRecord::searchState),
              "the clock bytes lie after the roots byte, within the search state");

// The StampClock of a search record's stamp (or a copy's: the bytes follow the identity).
inline StampClock RecordClock(const unsigned char* searchState) {
  StampClock clock;
  clock.wallClock = searchState[kClockOffset] != 0;
  std::memcpy(&clock.mountOffsetMinutes, searchState + kClockOffset + 1,
              sizeof(clock.mountOffsetMinutes));
  return clock;
}

// Stores `clock` in a search record's search state.
inline void StoreRecordClock(unsigned char* searchState, const StampClock& clock) {
  searchState[kClockOffset] = clock.wallClock ? 1 : 0;
  std::memcpy(searchState + kClockOffset + 1, &clock.mountOffsetMinutes,
              sizeof(clock.mountOffsetMinutes));
}

// A file's packed time word followed by its packed date word, in the DOS (FAT) format: time
// hour:5 minute:6 seconds/2:5, date (year-1980):7 month:4 day:5.
struct FileStamp {
  std::uint16_t time;
  std::uint16_t date;
};

// The services. Each lives in this namespace so that none collides with a system's own
// functions of the same name (Win32 has ReadFile, WriteFile and FindClose).
namespace platform {

// Every service returns 0 (or, for an open, a handle above 0) on success and -1 on failure,
// with the DOS error code recorded as the last error, unless its comment says otherwise.

// The DOS error code of the most recent failed call.
int GetLastDosError();

// Prepares the process: standard input, output and error are open afterwards (on /dev/null
// where they were closed), so no file the program opens can take their place; where the
// system hands over arguments in another encoding, they are replaced by their UTF-8 form.
void StartPlatform(int* argc, char*** argv);

// Confines the calls that follow to the two trees of a pair. Every later call on a path that
// begins with one of the two root paths, as written here, reaches the entry below that root
// without following a symbolic link (or, on Windows, a junction or other reparse point) in
// any component after the root, even one that appears while the run goes on: such a
// component fails as a missing one does. The roots themselves may be reached through links.
// Either root may be null. Until EndConfinement, paths outside both roots are used as they
// are. Returns nothing: a root that cannot be opened is reported by the calls that use it.
void ConfineToTrees(const char* firstRoot, const char* secondRoot);

// Ends the confinement and releases what it holds.
void EndConfinement();

// Starts a search of the directory that `pattern` names. The pattern is a directory path
// ending in a separator and "*.*". Entries come in ascending byte order of their names and
// are directories and ordinary files only: links, devices and other special files are left
// out and never followed. Returns 0 with the first entry in `record`, or -1: error 2 when the
// directory is missing, 3 when the path leads through or to something that is not a
// directory, 18 when it holds no entry at all, another code for any other failure.
int FindFirst(const char* pattern, FindRecord* record, unsigned char attributeMask);

// Moves the search held in `record` to its next entry. Returns 0, or -1 when there is none
// (the search is then finished and holds nothing).
int FindNext(FindRecord* record);

// Releases what an unfinished search in `record` holds; does nothing for a finished one.
void FindClose(FindRecord* record);

// What the search held in `record` has still to hand out, the entry that `record` holds now
// included: at most `*entries` entries whose names take at most `*nameBytes` bytes,
// terminators not counted. Lets a caller take the room for a whole directory at once. Returns
// 0, or -1 when `record` holds no unfinished search.
int FindRemaining(const FindRecord& record, std::size_t* entries, std::size_t* nameBytes);

// Makes a directory. On POSIX it gets the permission bits and sticky bit of the directory
// `sourcePath` (below the other root, reached as every other path is) plus owner write and
// search, under the umask; with a null `sourcePath`, 0777 under the umask. Fails when the
// source is not a directory that can be looked at. Windows ignores `sourcePath`. Where the file
// system does not order its metadata by a journal (see CommitReplacement), the new directory
// and its entry are flushed to the device before it returns, so that nothing put in it later
// hangs from an entry that is not there; a failed flush gives -1, with the directory removed
// again while it is still empty. On Windows the new directory is flushed on every file system.
// Returns 0 or -1.
int MakeDirectory(const char* path, const char* sourcePath);

// Opens an existing ordinary file for reading, never following a link and never blocking.
// Returns a handle above 0, or -1 (also when the path is not an ordinary file).
int OpenRegularNoFollow(const char* path);

// Opens any readable file for reading (links followed, pipes allowed), but not a
// directory. Returns a handle above 0, or -1.
int OpenFollowingLinks(const char* path);

// Reads up to `count` bytes. Returns the number read, 0 at the end, or -1 on a read error.
long ReadFile(int handle, void* buffer, std::size_t count);

// Writes all `count` bytes. Returns `count`, or -1 when they cannot all be written.
long WriteFile(int handle, const void* buffer, std::size_t count);

// Closes a handle from OpenRegularNoFollow or OpenFollowingLinks. Returns 0 or -1.
int CloseFile(int handle);

// The identity (see FileIdentity) of the file open as `handle`, as its file system holds it
// now (a network share is asked again, past any cache). Returns 0 or -1.
int GetFileIdentity(int handle, FileIdentity* identity);

// Reads the handle's date and time, as its file system holds them now (a network share is asked
// again, past any cache), as an instant in UTC. On a FAT file system without a zone that is the
// wall clock the disk holds read as this machine's local time (the earlier reading where the
// clock is ambiguous). Returns 0 or -1.
int GetFileStamp(int handle, FileStamp* stamp);

// Sets the handle's modification time to the stamp, an instant in UTC; on a FAT file system
// without a zone the disk gets that instant's local wall clock, through the mount's own
// conversion. The access time is left alone. Returns 0 or -1.
int SetFileStamp(int handle, const FileStamp& stamp);

// How a replacement file takes the target path.
enum class ReplaceMode {
  kAdd,     // the target must not exist; nothing already at the path is ever replaced
  kUpdate,  // the ordinary, writable file the scan saw is replaced, nothing else
};

// Starts the replacement of `targetPath`: a new, empty temporary file in the target's
// directory that no scan will see, readable and writable by its owner alone until it is
// committed. For kUpdate the target must still be the ordinary file, writable by its owner,
// whose identity is `seenTarget` (the scan's); for kAdd nothing may be at the path. Returns a
// handle above 0, or -1.
int BeginReplacement(const char* targetPath, int sourceHandle, ReplaceMode mode,
                     FileIdentity seenTarget);

// Closes the replacement file and puts it in place of `targetPath`, the path given to
// BeginReplacement, in one atomic step, with its final permission bits: for kAdd the source's
// (the handle given to BeginReplacement) plus owner-write, less set-user-ID, set-group-ID and
// sticky, under the umask; for kUpdate the replaced target's less the group and other bits that
// the source lacks, its set-ID bits only where the source has them too and the same owner (and
// group), and the target's owner and group only where they may read the source by its bits
// (else the file is the run's own, as an added one is); on POSIX, a source on a file system
// without permission bits of its own leaves the target's bits and owner as they are. Bits or
// an owner that the file system cannot hold are left out. The path is resolved again: the
// directory found there now must be the one the replacement was begun in, else nothing is put
// in place (error 2 or 3, as for a missing directory). For kAdd this fails when anything exists
// at the path; for kUpdate when the target is no longer the file BeginReplacement was given, or
// is saved while it is replaced, or (on POSIX only, where the file system grants a read lease,
// and for a target the caller owns and may read, or as root) is open for writing elsewhere or
// opened for writing or cut short while it is replaced, checked as late as the system allows. Someone who only
// reads the target (holds it open, maps it read-only, holds a shared lock on it, runs it)
// never makes it fail. A stamp set with SetFileStamp is read back once the file is in place,
// and set once more where the file system lost it, but only while nobody has opened the file
// for writing since it took its place (on POSIX its read lease, unbroken; where none can be
// had, its size, unchanged); else the file and its date are left as that writer leaves them.
// The copy is on the device before its name is: its bytes, stamp, bits and owner are flushed
// before the step into place; a failed flush puts nothing in place. Where the step can reach
// the device before the file's own record does (a file system whose metadata no journal
// orders: FAT, whose rename writes the new entry empty and dated with the time of the rename
// until the file is written back; FUSE drivers; and any the services cannot tell), the file
// and its directory are flushed again after the step, before this returns; that is decided
// for every file on its own directory's handle, never from an earlier file. On the kernel's
// FAT, whose rename changes two entries that a power cut can keep one without the other, the
// copy takes its place under the earliest stamp a FAT holds (older than any source, so that a
// copy a repair cuts short is replaced by the next run) and gets the stamp set with
// SetFileStamp only once the step is on the device, which is then flushed again; an update's
// replaced file stays open until then, so that its clusters are freed after. Returns 0; 1 when
// the file is in place but its stamp could not be kept; -1 with the temporary file removed
// and the target as it was, or, when only the flush after the step failed, with the file in
// place but perhaps not yet on the device.
int CommitReplacement(int handle, const char* targetPath);

// Closes the replacement file and removes it; the target stays as it was.
void AbandonReplacement(int handle);

// Puts on the device what the calls since ConfineToTrees (or since the last FlushChanges)
// changed: every file system that a directory was made or a replacement committed on (also
// one that then failed) is flushed whole, through a handle on it kept since its first change
// (on POSIX syncfs; on a FUSE file system, whose driver syncfs does not reach, each changed
// directory was flushed with its change and sync() follows, which writes the caches of the
// block devices that FUSE drivers write through; on Windows every change was already flushed
// as it was made). A call after no change flushes nothing. Returns 0, or -1 when a flush
// failed; what it holds is released either way.
int FlushChanges();

// Heap memory for the snapshot, the names and the copier's buffer. Returns null when the
// memory cannot be had.
void* AllocateMemory(std::size_t size);

// Releases memory from AllocateMemory; null does nothing.
void ReleaseMemory(void* block);

// Whether the directory `innerRoot` lies inside the directory `outerRoot`, told by identity
// (device and inode on POSIX, volume and file ID on Windows) from the inner root up through
// its parents, so that no spelling of either path, link or mount point hides it. Either root
// itself may be reached through links. Returns 1 with the path of the inner root relative to
// the outer one (names joined by the separator, as they are spelled in the file system) in
// `relative`; 0 when it does not lie inside; 2 when both are the same directory; -1 when it
// cannot be told (a root cannot be opened, or the path does not fit `capacity` bytes).
int FindNestedRoot(const char* outerRoot, const char* innerRoot, char* relative,
                   std::size_t capacity);

// Whether the file system matches the names of `relative` (a path below `outerRoot`, as
// FindNestedRoot gives it) ignoring the case of ASCII letters: true when one of its names,
// spelled with the case of its letters swapped, reaches the same directory, and also when that
// cannot be told; false when each such spelling is missing or another entry.
bool NamesIgnoreCaseAlong(const char* outerRoot, const char* relative);

}  // namespace platform

#endif  // TANDREL_PLATFORM_FILE_SYSTEM_H_
