// What the files of the POSIX services share, and no one else: the state of the services in
// one record, and what one job calls of another, a section for each file. Included by the
// *_posix.cc files of the services only (not nested_root_posix.cc or run_posix.cc, which keep
// no state); it includes nothing of theirs.
#ifndef TANDREL_PLATFORM_SERVICES_POSIX_H_
#define TANDREL_PLATFORM_SERVICES_POSIX_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system_os.h"
#include "platform/stamp.h"

namespace platform {

// --- What each device can do, learned as the run goes on ------------------------------------

// The f_type of a FUSE file system.
constexpr long kFuseMagic = 0x65735546;

enum class Ability : unsigned char { kUnknown, kYes, kNo };

// What is known of one file system. A run whose source is on one file system and target on
// another learns each apart; nothing learned of one device is taken for another. Only what
// an answer tells of the file system itself is learned, never an answer that may be about
// the one file or moment (a busy file, a full disk): whether it grants a lease is asked of
// every file. A device number names a file system only while it is mounted (one mounted after
// it may get the same number at once), so an answer is recorded only while `pin`, a handle of
// the program's own on that file system, keeps it mounted; where none can be had, the answer
// serves its one use and is asked again the next time. Invariant: an Ability other than
// kUnknown was recorded while `pin` was open on `device`, and `pin` stays open until
// ForgetDeviceFacts or the end of the process.
struct DeviceFacts {
  dev_t device = 0;
  Ability inodesPersist = Ability::kUnknown;  // an inode number names its file while it lives
  Ability unnamedFiles = Ability::kUnknown;   // O_TMPFILE, and a way to name such a file
  Ability linkHandle = Ability::kUnknown;     // linkat with AT_EMPTY_PATH
  Ability wallClock = Ability::kUnknown;      // a FAT file system without a zone (StampClock)
  // Where `wallClock` is kYes: whether the mount sets its own zone (tz=UTC or time_offset=,
  // then `mountOffsetMinutes`) or leaves it to the kernel's, read at each use.
  bool mountSetsZone = false;
  int mountOffsetMinutes = 0;
  int pin = -1;  // O_PATH, opened with the first answer recorded
};

// Everything learned per device, for the life of the process. Invariant: `last` is null or
// points into `byDevice` (the nodes of a map never move), the entry of `lastDevice`.
struct Devices {
  std::map<dev_t, DeviceFacts> byDevice;
  dev_t lastDevice = 0;
  DeviceFacts* last = nullptr;
};

// --- The pair in hand ---------------------------------------------------------------------

// A root of the pair in hand.
struct Root {
  std::string path;
  int fd = -1;
  int openError = 0;  // why `fd` could not be opened
  dev_t device = 0;   // of `fd`, to know the root again in a listing (RootsOf)
  ino_t inode = 0;    // of `fd`
};

// What the services keep for the pair in hand: made by ConfineToTrees, dropped by
// EndConfinement. No handle of a directory below a root is kept from one call to the next: a
// directory moved away between two calls would take the later ones with it.
struct Confinement {
  Root roots[2];
  // Whether the kernel lacks openat2; learned again for every pair (one failed call).
  bool openat2Missing = false;
  // The roots could not be recorded (no memory): every path fails instead of going unconfined.
  bool incomplete = false;
};

// A replacement file in progress. Invariant: `fd` and `directory` are open descriptors that
// belong to it; `temporaryName` is empty while the file has no name (O_TMPFILE).
struct Replacement {
  int fd = -1;
  int directory = -1;
  dev_t directoryDevice = 0;  // of `directory`, to know it again at the target path
  ino_t directoryInode = 0;
  std::string leaf;
  std::string temporaryName;
  ReplaceMode mode = ReplaceMode::kAdd;
  FileIdentity seenTarget = 0;
  dev_t device = 0;
  mode_t finalPermissions = 0;
  bool setOwner = false;
  uid_t owner = 0;
  gid_t group = 0;
  bool permissionsSet = false;  // the file was made with its final bits
  bool stampSet = false;
  time_t stampTime = 0;  // the modification time that SetFileStamp set
  // The read lease on the finished copy (LeaseCopy), held from before the step into place
  // until its stamp is read back: on `leaseHandle`, a handle of its own where
  // `leaseHandleOwned`.
  bool copyLeased = false;
  int leaseHandle = -1;
  bool leaseHandleOwned = false;
  off_t sizeBeforeStep = -1;  // of the copy, where it was seen
  // On the kernel's FAT (see CommitReplacement): the copy takes its place under the earliest
  // stamp the file system holds, and an update's replaced file is kept open as `replacedFile`
  // (which keeps its clusters allocated) until the copy's entry is on the device.
  bool onKernelFat = false;
  int replacedFile = -1;
};

// The replacements begun and not yet committed or abandoned, by handle: BeginReplacement
// adds each, CommitReplacement and AbandonReplacement remove it, and EndConfinement ends
// those that are left (a caller that stopped half way), so none outlives its pair.
struct Replacements {
  std::map<int, Replacement> byHandle;
};

// The file systems changed since the last FlushChanges, each with a handle (not O_PATH) on a
// directory of it, which keeps it mounted and its device number its own until it is flushed.
struct ChangedFileSystem {
  dev_t device = 0;
  int fd = -1;
};
struct Changes {
  std::vector<ChangedFileSystem> fileSystems;
  bool someUnrecorded = false;  // a change whose file system could not be kept: sync() all
};

// --- The state of the services ------------------------------------------------------------

// What the tests set through the os:: hooks of file_system_os.h; in the program every hook is
// null and every switch false.
struct TestHooks {
  int (*injectedFailure)(os::SystemCall) = nullptr;  // chooses the answers of some calls
  bool namingRefused = false;                        // every way of naming an unnamed file fails
  bool componentWalkForced = false;         // paths below a root are walked one component at a time
  void (*beforeStepIntoPlace)() = nullptr;  // between an update's last look and its step
  void (*afterExchange)() = nullptr;        // after an exchange, before each swap back
  void (*afterStepIntoPlace)() = nullptr;   // once the copy is in place, before its stamp
  int (*flushHook)(os::FlushPoint) = nullptr;  // before every flush
  bool flushAfterStepAlways = false;           // flush after the step on every file system
};

// Everything the POSIX services keep from one call to the next. `devices` lives as long as
// the process (RefuseNamingUnnamedFiles forgets it, for tests); `confinement` is made by
// ConfineToTrees and dropped by EndConfinement, which also ends what is left of
// `replacements` and `changes`.
struct Services {
  Devices devices;
  std::optional<Confinement> confinement;
  Replacements replacements;
  Changes changes;
  TestHooks hooks;
};

// The one record of the services' state (file_system_posix.cc); no other file-scope variable.
extern Services services;

// --- Shared by every job (file_system_posix.cc) ---------------------------------------------

// Records the DOS error code that stands for `posixError` and returns -1.
int Fail(int posixError);

// The error that a test chose for `call`, with errno set to it, or 0: the call is to be made.
int Injected(os::SystemCall call);

// --- Resolution below a root (resolve_posix.cc) --------------------------------------------------

// Opens `relative` (a path below the open directory `base`; "" for `base` itself, then with
// O_DIRECTORY in `flags`) with `flags`, through no symbolic link and never above `base`.
// Returns a descriptor or -1 with errno set.
int OpenBeneath(int base, const char* relative, int flags);

// A directory to call *at functions on, and the last component of a path within it.
// Invariant: `fd` is closed by the destructor only when `owned`. A handle not owned is a
// root's, borrowed: it stays open until EndConfinement, and a Location lives only within the
// one service call that made it, which never ends the confinement.
struct Location {
  int fd = -1;
  bool owned = false;
  std::string leaf;

  Location() = default;
  Location(const Location&) = delete;
  Location& operator=(const Location&) = delete;
  ~Location() {
    if (owned && fd >= 0) {
      close(fd);
    }
  }
};

// The parts of a path below a root: the directory that holds its last component (empty for
// the root itself) and that last component.
struct BelowRoot {
  Root* root = nullptr;
  const char* relative = nullptr;
  std::size_t directoryLength = 0;  // the first bytes of `relative`
  const char* leaf = nullptr;
};

// Splits `path` when it lies below a root; false when it does not, or names a root itself.
bool SplitBelowRoot(const char* path, BelowRoot* below);

// True for a last component that names no entry of its own.
bool IsBadLeaf(const char* leaf);

// Finds the directory that holds the last component of `path`. Below a root the directory
// is resolved from the root's handle on every call, through no link, so a call acts on the
// directory that is at that path now, not on one that has since moved away. Returns 0 or a
// POSIX error code (ENOMEM when memory ran out).
int Locate(const char* path, Location* location);

// Opens the directory `directory` (a path, "" for the current one) for listing. Returns a
// descriptor or -1 with errno set.
int OpenDirectoryToList(const std::string& directory);

// --- What is known of each device (device_facts_posix.cc) ----------------------------------------

// The facts of `device`, made empty on its first use. May throw std::bad_alloc.
DeviceFacts& FactsOf(dev_t device);

// How the stamp of the file with `status` reads (StampClock): the file is `name` in the
// directory `fd`, or, when `name` is null, open as `fd`, in the directory open as `directory`
// where one is at hand (else -1). May throw std::bad_alloc.
StampClock ClockOf(const struct stat& status, int fd, const char* name, int directory);

// Whether the inode numbers of the file system that the file with `status` is on name their
// files for as long as they exist. A FUSE driver without numbers of its own (the FAT and exFAT
// drivers, sshfs) hands out node numbers that a later lookup of the same file may change. The
// file is `name` in the directory `fd`, or the open file `fd` itself when `name` is null: it
// is the file's own device that is measured, not its directory's, which may be another
// file system with a mount below it. May throw std::bad_alloc.
bool InodesPersist(const struct stat& status, int fd, const char* name);

// Gives the unnamed file open as `fd` the name `name` in `directory`; fails when anything
// exists there. Returns 0 or -1 with errno set.
int LinkUnnamed(int fd, int directory, const char* name, DeviceFacts* facts);

// Learns, before the first copy on the device of `directory`, whether a file can be made
// unnamed there and then given a name: an unnamed file of the program's own is made and named
// with a temporary name, which is removed at once. Where it cannot, every copy there starts
// from a named temporary file, the first one too. May throw std::bad_alloc.
void ProbeUnnamedFiles(int directory, DeviceFacts* facts);

// Whether the file system of `fd` (open on `device`) keeps permission bits and owners of its
// own, rather than showing every file with its driver's mask (FAT, exFAT, NTFS without a user
// mapping). Asked of every source on its own open handle, so no answer outlives what it is
// about: a kernel driver is known by its magic number; a FUSE driver by the type of its mount
// in /proc/self/mountinfo, found by the device number, which no other file system can take
// while `fd` holds this one. Whatever is not known to lack them counts as having them: the
// rules of an update can then only narrow a copy, never widen it.
bool KeepsPermissionBits(int fd, dev_t device);

// Whether a step into place in the directory `directory` (any handle) can reach the device
// before the record of the file it names: true except where a journal orders every change of
// metadata after those before it, so that a name appears only after the file that was flushed
// before the step (ext4 with a journal, XFS, Btrfs). Asked for every file on the handle of its
// own directory: the file system there is what decides, not what an earlier file was on.
// True where it cannot be told.
bool StepMayPrecedeTheFile(int directory);

// Whether `fd` (any handle) is on the kernel's msdos or vfat file system, which writes an entry
// of a renamed file only when the file is written back.
bool OnKernelFat(int fd);

// --- Flushes to the device (flush_posix.cc) ------------------------------------------------------

// Closes the handles of the changed file systems and forgets them.
void ForgetChanges();

// Flushes the file or directory open (not O_PATH) as `fd`: its data and its own record.
int FlushFile(int fd, os::FlushPoint point);

// Flushes the whole file system that `fd` (any handle but O_PATH) is on.
int FlushFileSystem(int fd, os::FlushPoint point);

// Flushes the directory `name` of `directory` (`name` "." for `directory` itself), or, where
// it cannot be opened to be flushed (a directory its owner may not list), the whole file
// system through `fallback` (any handle but O_PATH; -1 for none). Returns 0 or a POSIX error
// code.
int FlushDirectoryAt(int directory, const char* name, int fallback, os::FlushPoint point);

// Records that the directory `directory` (any handle) was changed, or is about to be.
void RecordChange(int directory);

// Flushes the directory just made as `leaf` in `parent` (any handle), and `parent`, which
// holds its entry. Returns 0 or a POSIX error code.
int FlushMadeDirectory(int parent, const char* leaf);

// A handle through which the file open as `copy` (any handle, O_PATH too) can be flushed:
// `copy` itself, or a new one opened through it, not by its name, which someone else may have
// changed by now. Returns a descriptor, or -1 with errno set.
int HandleToFlush(int copy);

// --- Permission bits and owners of copies (permissions_posix.cc) ---------------------------------

// Records in `replacement` the bits and owner that the permission rule (permission_rule.h)
// gives an update of the file whose status is `target` from the source whose status is
// `source` (`sourceHasBits`: see KeepsPermissionBits), run by this process's user and group.
void TakeUpdatePermissions(const struct stat& source, const struct stat& target, bool sourceHasBits,
                           Replacement* replacement);

// Gives the finished replacement its owner and permission bits where the file system can
// hold them. A write by an ordinary user clears the set-ID bits, so this comes after the
// bytes. A set-ID bit is given only when the file did get the owner (and group) it was decided
// for. Returns 0 or a POSIX error code.
int SetFinalPermissions(const Replacement& replacement);

// --- Stamps and identity (stamps_posix.cc) -------------------------------------------------------

// The identity of the file whose status is `status`, found as `name` in the directory `fd` or
// open as `fd` when `name` is null. May throw std::bad_alloc.
FileIdentity IdentityOf(const struct stat& status, int fd, const char* name);

// Looks at the entry `name` in the directory `fd` without following a link, or with `name`
// "" at the file open as `fd` itself (any kind of descriptor), past the kernel's attribute
// cache: a network or FUSE file system asks its server again (statx with
// AT_STATX_FORCE_SYNC), so that a file saved on another machine a moment ago shows its new
// date and size; a local file system ignores the flag. Used for every look that guards data.
// Returns 0 or -1 with errno set.
int LookPastCache(int fd, const char* name, struct stat* status);

// True when `status` is that of an ordinary, owner-writable file whose identity is `seen` (0:
// any such file); the file is `name` in `fd`, or open as `fd` when `name` is null. Sets errno
// when it is not. May throw std::bad_alloc.
bool IsTheSeenFile(const struct stat& status, int fd, const char* name, FileIdentity seen);

// True when the entry `leaf` in `directory` is still the ordinary, owner-writable file whose
// identity is `seen` (0: any such file). Sets errno when it is not. May throw std::bad_alloc.
bool StillTheSeenFile(int directory, const std::string& leaf, FileIdentity seen,
                      struct stat* status);

// Reads the stamp of the copy back through `handle` once it is in place; where the file
// system did not keep it (FUSE drivers for FAT drop it in a rename, and say nothing; an ext4
// with small inodes holds nothing after 2038), sets it once more through the handle and reads
// it again, but only on a copy that nobody has opened for writing since it took its place:
// where someone has, the file and its date are as that writer leaves them. That is known by
// the copy's read lease, unbroken; where no lease could be had, or it was given up for the
// step (a server that refuses to rename a file open anywhere), by its size, unchanged.
// Returns true when the file carries the modification time `time`.
bool KeepStamp(int handle, time_t time, const Replacement& replacement);

// Gives the copy open as `handle` the earliest stamp that a FAT holds (a time before 1980 is
// written as 1 January 1980, 00:00), older than any source's: a copy that a power cut leaves
// short under this stamp is replaced by the next run. Returns 0 or -1 with errno set.
int GiveEarliestStamp(int handle);

// --- The step into place (exchange_posix.cc) -----------------------------------------------------

// Moves `from` to `to` within `directory` unless something exists at `to`. Where this is done
// with a hard link, `from` is left for the caller to remove (`fromLeft`): a FUSE driver that
// works by path loses a handle opened through a name once that name is removed. Returns 0 or
// -1 with errno set.
int RenameNoReplace(int directory, const char* from, const char* to, bool* fromLeft);

// Takes a read lease on the finished copy `copy` (a handle on it) before it takes its place,
// so that whoever opens it for writing from then on waits until its stamp has been read back
// (KeepStamp), and is seen: the lease is breaking. Its writer is closed by now, so the copy is
// open for writing nowhere, and a lease refused on it is the file system's answer (a network
// file system may refuse one for reasons of its server's, which on the target would read as
// someone else writing to it): the target of an update is leased only where the copy was. A
// lease is asked for on every file; nothing is learned from one answer.
void LeaseCopy(int copy, Replacement* replacement);

// Gives up the copy's lease: from now on its stamp is set again only where its size shows no
// write.
void ReleaseCopyLease(Replacement* replacement);

// Puts an update's copy, named `temporary`, in place of its target. Where the file system can
// exchange two names, the copy and the target swap names and what was swapped out is looked
// at: if it is not the file looked at last, or someone opened that file for writing or wrote
// to it meanwhile, the names are swapped back, so the save stays in place and the copy is
// dropped. Elsewhere (and where inode numbers do not persist, so that what was swapped out
// cannot be known again) the last look is followed by a rename. Returns 0 or a POSIX error
// code.
int ReplaceTarget(Replacement* replacement, int copy);

// --- Replacements (replacement_posix.cc) ---------------------------------------------------------

// Discards every replacement that was begun and neither committed nor abandoned.
void EndReplacements();

}  // namespace platform

#endif  // TANDREL_PLATFORM_SERVICES_POSIX_H_
