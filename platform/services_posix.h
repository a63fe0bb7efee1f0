// What the POSIX services share among their files, and no one else: the state of the
// services in one record, and the helpers that more than one job calls. Included by the
// *_posix.cc files of the services only; it includes nothing of theirs.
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

namespace platform {

// --- What each device can do, learned as the run goes on ------------------------------------

enum class Ability : unsigned char { kUnknown, kYes, kNo };

// What is known of one file system. A run whose source is on one file system and target on
// another learns each apart; nothing learned of one device is taken for another. Only what
// an answer tells of the file system itself is learned, never an answer that may be about
// the one file or moment (a busy file, a full disk): whether it grants a lease is asked of
// every file.
struct DeviceFacts {
  Ability inodesPersist = Ability::kUnknown;  // an inode number names its file while it lives
  Ability unnamedFiles = Ability::kUnknown;   // O_TMPFILE, and a way to name such a file
  Ability linkHandle = Ability::kUnknown;     // linkat with AT_EMPTY_PATH
  Ability wallClock = Ability::kUnknown;      // a FAT file system without a zone (StampClock)
  // Where `wallClock` is kYes: whether the mount sets its own zone (tz=UTC or time_offset=,
  // then `mountOffsetMinutes`) or leaves it to the kernel's, read at each use; and a handle of
  // the program's own on the file system, which keeps what was learned true.
  bool mountSetsZone = false;
  int mountOffsetMinutes = 0;
  int pin = -1;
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

// Discards every replacement that was begun and neither committed nor abandoned.
void EndReplacements();

// Closes the handles of the changed file systems and forgets them.
void ForgetChanges();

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

}  // namespace platform

#endif  // TANDREL_PLATFORM_SERVICES_POSIX_H_
