// The file-system services on POSIX (Linux first): this system's own calls only; what every
// system shares is in file_system_shared.cc.
//
// Below the roots of a pair every call is made through a directory handle, relative to the
// root's handle and never through a symbolic link (openat2 with RESOLVE_NO_SYMLINKS, or a walk
// with O_NOFOLLOW where the kernel lacks it), so a link swapped in during a run leads nowhere.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system_os.h"
#include "platform/stamp.h"

#if defined(__linux__)
#include <sys/syscall.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define TANDREL_HAVE_OPENAT2 1
#endif
#endif

namespace platform {

namespace {

// Records the DOS error code that stands for `posixError` and returns -1.
int Fail(int posixError) {
  switch (posixError) {
    case ENOENT:
      return FailWith(kDosFileNotFound);
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EXDEV:
      // A component that is a link below a root is refused as one that is not there.
      return FailWith(kDosPathNotFound);
    case EACCES:
    case EPERM:
    case EEXIST:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
      return FailWith(kDosAccessDenied);
    case ENOMEM:
      return FailWith(kDosNotEnoughMemory);
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
      return FailWith(kDosWriteFault);
    default:
      return FailWith(kDosGeneralFailure);
  }
}

// Set by the tests to choose the answers of some system calls.
int (*injectedFailure)(os::SystemCall) = nullptr;

// The error that a test chose for `call`, with errno set to it, or 0: the call is to be made.
int Injected(os::SystemCall call) {
  const int error = injectedFailure == nullptr ? 0 : injectedFailure(call);
  if (error != 0) {
    errno = error;
  }
  return error;
}

// True for the answers of a file system that cannot hold permission bits or an owner.
bool IsUnsupported(int error) {
  return error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP || error == EPERM ||
         error == EINVAL;
}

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
Devices devices;

// The f_type of a FUSE file system.
constexpr long kFuseMagic = 0x65735546;

// Whether naming an unnamed file is made to fail, for tests.
bool namingRefused = false;

// The facts of `device`, made empty on its first use. May throw std::bad_alloc.
DeviceFacts& FactsOf(dev_t device) {
  if (devices.last == nullptr || devices.lastDevice != device) {
    devices.last = &devices.byDevice[device];
    devices.lastDevice = device;
  }
  return *devices.last;
}

// The line of /proc/self/mountinfo of the mount of the file system on `device` into `line`.
// False when there is none or it cannot be read. May throw std::bad_alloc.
bool MountInfoLine(dev_t device, std::string* line) {
  const int mounts = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (mounts < 0) {
    return false;
  }
  std::string text;
  char block[4096];
  ssize_t got;
  while ((got = read(mounts, block, sizeof(block))) > 0) {
    text.append(block, static_cast<std::size_t>(got));
  }
  close(mounts);
  if (got < 0) {
    return false;
  }
  // Each line: mount ID, parent ID, major:minor, root, mount point, options, optional fields,
  // "-", the file system type, the source, the super block's options.
  const std::string number =
      " " + std::to_string(major(device)) + ":" + std::to_string(minor(device)) + " ";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    *line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t first = line->find(' ');
    const std::size_t second = first == std::string::npos ? first : line->find(' ', first + 1);
    if (second != std::string::npos && line->compare(second, number.size(), number) == 0 &&
        line->find(" - ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Learns whether the file system of `onDevice` (open on `device`) is a FAT without a zone, the
// kernel's vfat or msdos, and how its mount converts: the super block's options in
// /proc/self/mountinfo give tz=UTC or time_offset= (minutes), else the kernel's own zone
// applies. The options of a FAT mount are fixed for the life of its super block, so what is
// learned of one is kept only while a handle of the program's own holds that super block (and
// with it the device number) alive: with `pinFrom` a directory on the device, such a handle is
// opened on it; with -1 the facts are for this one use. May throw std::bad_alloc.
void LearnWallClock(int onDevice, int pinFrom, dev_t device, DeviceFacts* facts) {
  constexpr long kMsdosMagic = 0x4d44;  // msdos and vfat
  struct statfs fileSystem;
  if (fstatfs(onDevice, &fileSystem) != 0) {
    return;
  }
  if (static_cast<long>(fileSystem.f_type) != kMsdosMagic) {
    facts->wallClock = Ability::kNo;
    return;
  }
  std::string line;
  if (!MountInfoLine(device, &line)) {
    return;  // not known: its stamps are taken as instants, as on every other file system
  }
  const std::size_t type = line.find(" - ") + 3;
  const std::size_t typeEnd = line.find(' ', type);
  const std::string mountType = line.substr(type, typeEnd - type);
  if (mountType != "vfat" && mountType != "msdos") {
    return;
  }
  const std::size_t optionsAt = line.rfind(' ');
  const std::string options = "," + line.substr(optionsAt + 1) + ",";
  bool setsZone = false;
  int offset = 0;
  const std::size_t timeOffset = options.find(",time_offset=");
  if (timeOffset != std::string::npos) {
    setsZone = true;
    offset = std::atoi(options.c_str() + timeOffset + 13);
  } else if (options.find(",tz=UTC,") != std::string::npos) {
    setsZone = true;
  }
  if (pinFrom >= 0) {
    const int pin = openat(pinFrom, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat pinned;
    if (pin < 0 || fstat(pin, &pinned) != 0 || pinned.st_dev != device) {
      if (pin >= 0) {
        close(pin);
      }
      return;
    }
    facts->pin = pin;
  }
  facts->mountSetsZone = setsZone;
  facts->mountOffsetMinutes = offset;
  facts->wallClock = Ability::kYes;
}

// How the stamp of the file with `status` reads (StampClock): the file is `name` in the
// directory `fd`, or, when `name` is null, open as `fd`, in the directory open as `directory`
// where one is at hand (else -1). May throw std::bad_alloc.
StampClock ClockOf(const struct stat& status, int fd, const char* name, int directory) {
  DeviceFacts once;
  DeviceFacts* known = &FactsOf(status.st_dev);
  if (known->wallClock == Ability::kUnknown) {
    const int pinFrom = name != nullptr ? fd : directory;
    struct stat check;
    if (pinFrom >= 0 && (fstat(pinFrom, &check) != 0 || check.st_dev != status.st_dev)) {
      return StampClock{};  // a file mounted over its name: nothing of the directory holds
    }
    if (pinFrom < 0) {
      known = &once;
    }
    LearnWallClock(fd, pinFrom, status.st_dev, known);
  }
  const DeviceFacts& facts = *known;
  StampClock clock;
  if (facts.wallClock != Ability::kYes) {
    return clock;
  }
  clock.wallClock = true;
  if (facts.mountSetsZone) {
    clock.mountOffsetMinutes = static_cast<std::int16_t>(facts.mountOffsetMinutes);
  } else {
    // The kernel's zone can be set at any time (settimeofday): it is read at each use.
    struct timeval now;
    struct timezone zone = {0, 0};
    if (gettimeofday(&now, &zone) == 0) {
      clock.mountOffsetMinutes = static_cast<std::int16_t>(-zone.tz_minuteswest);
    }
  }
  return clock;
}

// Whether the inode numbers of the file system that the file with `status` is on name their
// files for as long as they exist. A FUSE driver without numbers of its own (the FAT and exFAT
// drivers, sshfs) hands out node numbers that a later lookup of the same file may change. The
// file is `name` in the directory `fd`, or the open file `fd` itself when `name` is null: it
// is the file's own device that is measured, not its directory's, which may be another
// file system with a mount below it. May throw std::bad_alloc.
bool InodesPersist(const struct stat& status, int fd, const char* name) {
  DeviceFacts& facts = FactsOf(status.st_dev);
  if (facts.inodesPersist == Ability::kUnknown) {
    int own = name != nullptr ? openat(fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
    const int onDevice = name != nullptr ? own : fd;
    struct stat check;
    struct statfs fileSystem;
    if (onDevice >= 0 && fstat(onDevice, &check) == 0 && check.st_dev == status.st_dev &&
        fstatfs(onDevice, &fileSystem) == 0) {
      facts.inodesPersist =
          static_cast<long>(fileSystem.f_type) != kFuseMagic ? Ability::kYes : Ability::kNo;
    }
    if (own >= 0) {
      close(own);
    }
  }
  // Where it could not be learned the number is taken in: at worst a sound update is refused.
  return facts.inodesPersist != Ability::kNo;
}

// The identity of the file whose status is `status`, found as `name` in the directory `fd` or
// open as `fd` when `name` is null. May throw std::bad_alloc.
FileIdentity IdentityOf(const struct stat& status, int fd, const char* name) {
  const bool withInode = InodesPersist(status, fd, name);
  const std::uint64_t fields[] = {
      static_cast<std::uint64_t>(status.st_dev),
      withInode ? static_cast<std::uint64_t>(status.st_ino) : 0,
      static_cast<std::uint64_t>(status.st_size),
      static_cast<std::uint64_t>(status.st_mtim.tv_sec),
      static_cast<std::uint64_t>(status.st_mtim.tv_nsec),
      static_cast<std::uint64_t>(status.st_ctim.tv_sec),
      static_cast<std::uint64_t>(status.st_ctim.tv_nsec),
      static_cast<std::uint64_t>(status.st_mode),
  };
  return MixIdentity(fields, sizeof(fields) / sizeof(fields[0]));
}

// --- Confinement -------------------------------------------------------------------------

// A root of the pair in hand.
struct Root {
  std::string path;
  int fd = -1;
  int openError = 0;  // why `fd` could not be opened
  dev_t device = 0;   // of `fd`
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

std::optional<Confinement> confinement;

// Set by the tests to make the services walk one component at a time.
bool componentWalkForced = false;

// The root whose path begins `path`, the longest if both do, with what follows it.
Root* RootOf(const char* path, const char** relative) {
  if (!confinement.has_value()) {
    return nullptr;
  }
  const char* paths[2];
  for (int i = 0; i < 2; ++i) {
    paths[i] = confinement->roots[i].path.c_str();
  }
  const int found = platform::RootOf(path, paths, 2, "/", relative);
  return found < 0 ? nullptr : &confinement->roots[found];
}

// Opens `relative` (a path below the open directory `base`; "" for `base` itself, then with
// O_DIRECTORY in `flags`) with `flags`, through no symbolic link and never above `base`.
// Returns a descriptor or -1 with errno set.
int OpenBeneath(int base, const char* relative, int flags) {
  flags |= O_CLOEXEC;
  if (*relative == '\0') {
    return openat(base, ".", flags);
  }
  // Set where openat2 refused the call as a whole: the walk answers instead, and where it
  // opens the file, the walk is taken for the rest of the pair.
  bool walkInstead = false;
  auto walked = [&walkInstead](int fd) {
    if (fd >= 0 && walkInstead) {
      confinement->openat2Missing = true;
    }
    return fd;
  };
#if defined(TANDREL_HAVE_OPENAT2) && defined(SYS_openat2)
  if (confinement.has_value() && !confinement->openat2Missing) {
    struct open_how how;
    std::memset(&how, 0, sizeof(how));
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    for (;;) {
      long fd = Injected(os::SystemCall::kOpenat2) != 0
                    ? -1
                    : syscall(SYS_openat2, base, relative, &how, sizeof(how));
      if (fd >= 0) {
        return static_cast<int>(fd);
      }
      if (errno == EAGAIN || errno == EINTR) {
        continue;  // a rename elsewhere raced with the lookup
      }
      if (errno == ENOSYS) {
        confinement->openat2Missing = true;
        break;
      }
      // A sandbox that does not know the call (EPERM), a kernel that does not know its flags
      // (EINVAL, E2BIG): an answer about the call, not about the file, unless the walk finds
      // the same.
      if (errno != EPERM && errno != EINVAL && errno != E2BIG) {
        return -1;
      }
      walkInstead = true;
      break;
    }
  }
#endif
  // One component at a time, none of them followed if it is a link. The components are
  // copied one at a time into a buffer of the longest name a directory can hold.
  int current = base;
  bool forLookupOnly = false;  // `current` was opened to look up in, not with `flags`
  const char* component = relative;
  for (;;) {
    while (*component == '/') {
      ++component;
    }
    if (*component == '\0') {
      break;
    }
    const char* end = std::strchr(component, '/');
    const std::size_t length = end == nullptr ? std::strlen(component) : end - component;
    const char* after = component + length;
    while (*after == '/') {
      ++after;
    }
    const bool last = *after == '\0';
    char name[NAME_MAX + 1];
    int next = -1;
    forLookupOnly = true;
    if (length > NAME_MAX) {
      errno = ENAMETOOLONG;
    } else if (length == 2 && component[0] == '.' && component[1] == '.') {
      errno = EXDEV;
    } else {
      std::memcpy(name, component, length);
      name[length] = '\0';
      forLookupOnly = !last || (length == 1 && name[0] == '.');
      next = openat(current, name,
                    (forLookupOnly ? O_PATH | O_DIRECTORY | O_CLOEXEC : flags) | O_NOFOLLOW);
    }
    int error = errno;
    if (current != base) {
      close(current);
    }
    if (next < 0) {
      errno = error;
      return -1;
    }
    current = next;
    component = after;
  }
  if (current == base) {
    return walked(openat(base, ".", flags));
  }
  if (forLookupOnly) {
    // The path ended in ".": the directory it names was opened for lookups only.
    int reopened = openat(current, ".", flags);
    int error = errno;
    close(current);
    errno = error;
    return walked(reopened);
  }
  return walked(current);
}

// A directory to call *at functions on, and the last component of a path within it.
// Invariant: `fd` is closed by the destructor only when `owned`. A handle not owned is a
// root's, borrowed: it stays open until EndConfinement, and a Location lives only within the
// one service call that made it, which never ends the confinement.
struct Location {
  int fd = -1;
  bool owned = false;
  bool deviceKnown = false;
  dev_t device = 0;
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
bool SplitBelowRoot(const char* path, BelowRoot* below) {
  const char* relative = nullptr;
  Root* root = RootOf(path, &relative);
  if (root == nullptr || *relative == '\0') {
    return false;
  }
  const char* slash = std::strrchr(relative, '/');
  below->root = root;
  below->relative = relative;
  below->directoryLength = slash == nullptr ? 0 : static_cast<std::size_t>(slash - relative);
  below->leaf = slash == nullptr ? relative : slash + 1;
  return true;
}

// True for a last component that names no entry of its own.
bool IsBadLeaf(const char* leaf) {
  return *leaf == '\0' || std::strcmp(leaf, ".") == 0 || std::strcmp(leaf, "..") == 0;
}

// Finds the directory that holds the last component of `path`. Below a root the directory
// is resolved from the root's handle on every call, through no link, so a call acts on the
// directory that is at that path now, not on one that has since moved away. Returns 0 or a
// POSIX error code (ENOMEM when memory ran out).
int Locate(const char* path, Location* location) {
  try {
    if (confinement.has_value() && confinement->incomplete) {
      return ENOMEM;
    }
    BelowRoot below;
    if (!SplitBelowRoot(path, &below)) {
      // Outside both trees, or a root itself: the path is used as it is given.
      const char* slash = std::strrchr(path, '/');
      std::string directory = slash == nullptr ? "." : std::string(path, slash - path);
      if (directory.empty()) {
        directory = "/";
      }
      location->leaf = slash == nullptr ? path : slash + 1;
      location->fd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      location->owned = true;
      return location->fd < 0 ? errno : 0;
    }
    Root* root = below.root;
    if (root->fd < 0) {
      return root->openError;
    }
    location->leaf = below.leaf;
    if (IsBadLeaf(below.leaf)) {
      return EINVAL;
    }
    if (below.directoryLength == 0) {
      location->fd = root->fd;
      location->owned = false;
      location->deviceKnown = true;
      location->device = root->device;
      return 0;
    }
    const std::string directory(below.relative, below.directoryLength);
    location->fd = OpenBeneath(root->fd, directory.c_str(), O_PATH | O_DIRECTORY);
    if (location->fd < 0) {
      return errno;
    }
    location->owned = true;
    location->deviceKnown = false;
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

// Opens the directory `directory` (a path, "" for the current one) for listing. Returns a
// descriptor or -1 with errno set.
int OpenDirectoryToList(const std::string& directory) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
  if (confinement.has_value() && confinement->incomplete) {
    errno = ENOMEM;
    return -1;
  }
  const char* relative = nullptr;
  Root* root = RootOf(directory.c_str(), &relative);
  if (root == nullptr) {
    return open(directory.empty() ? "." : directory.c_str(), kFlags);
  }
  if (root->fd < 0) {
    errno = root->openError;
    return -1;
  }
  return OpenBeneath(root->fd, relative, kFlags);
}

// --- Listing ------------------------------------------------------------------------------

// Which roots of the pair the directory with `status` is (see RecordRoots): the same device
// and inode, reached by whatever path. Each root is held open, so its number stays its own.
unsigned char RootsOf(const struct stat& status) {
  unsigned char roots = 0;
  if (confinement.has_value()) {
    for (int i = 0; i < 2; ++i) {
      const Root& root = confinement->roots[i];
      if (root.fd >= 0 && root.inode == status.st_ino && root.device == status.st_dev) {
        roots |= i == 0 ? kFirstRoot : kSecondRoot;
      }
    }
  }
  return roots;
}

// Adds the entry `name` of the directory open as `fd` to `listing` when it is a directory or
// an ordinary file; `type` is what the listing said of it (DT_UNKNOWN when it said nothing).
// Returns 0 or a POSIX error code; may throw std::bad_alloc.
int AddEntry(int fd, const char* name, unsigned char type, DirectoryListing* listing) {
  if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
    // The directory itself and its parent are listed, as every search gives them, but not
    // looked at: every caller drops them.
    listing->Add(name, std::strlen(name), kAttrDirectory, FileStamp{0, 0}, 0, 0);
    return 0;
  }
  if (type != DT_UNKNOWN && type != DT_DIR && type != DT_REG) {
    return 0;  // links, devices, pipes and sockets are not synchronised
  }
  const std::size_t length = std::strlen(name);
  if (length >= kFindNameSize) {
    return 0;
  }
  struct stat status;
  if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 0 : errno;  // ENOENT: removed since it was listed
  }
  unsigned char attribute = 0;
  std::uint32_t size = 0;
  unsigned char roots = 0;
  if (S_ISDIR(status.st_mode)) {
    attribute = kAttrDirectory;
    roots = RootsOf(status);
  } else if (S_ISREG(status.st_mode)) {
    bool leftOver = false;
    if (IsTemporaryEntry(name, &leftOver)) {
      if (leftOver) {
        unlinkat(fd, name, 0);
      }
      return 0;
    }
    attribute = (status.st_mode & S_IWUSR) != 0 ? 0 : kAttrReadOnly;
    size = status.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : std::uint32_t(status.st_size);
  } else {
    return 0;  // changed into something that is not synchronised since it was listed
  }
  // A FAT file system without a zone lists the wall clock it holds, undoing the mount's
  // conversion; every other one the instant.
  const StampClock clock =
      (attribute & kAttrDirectory) != 0 ? StampClock{} : ClockOf(status, fd, name, -1);
  const std::int64_t shown =
      static_cast<std::int64_t>(status.st_mtime) + std::int64_t{clock.mountOffsetMinutes} * 60;
  listing->Add(name, length, attribute, StampFromTime(shown), size, IdentityOf(status, fd, name),
               clock, roots);
  return 0;
}

// Lists the directory open for reading as `fd` into `listing`. Returns 0 or a POSIX error
// code; may throw std::bad_alloc.
int ReadEntries(int fd, DirectoryListing* listing) {
#if defined(__linux__) && defined(SYS_getdents64)
  // The entries are read on the handle itself, into one buffer the whole run shares (one
  // listing is read at a time). Each record of the kernel's is laid out as struct
  // linux_dirent64: an 8-byte inode, an 8-byte offset, a 2-byte record length, a 1-byte type
  // and the name, ended by a zero byte.
  constexpr std::size_t kLengthAt = 16;
  constexpr std::size_t kTypeAt = 18;
  constexpr std::size_t kNameAt = 19;
  alignas(8) static char buffer[32 * 1024];
  for (;;) {
    long got = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (got == 0) {
      return 0;
    }
    for (long at = 0; at < got;) {
      unsigned short length = 0;
      std::memcpy(&length, buffer + at + kLengthAt, sizeof(length));
      const auto type = static_cast<unsigned char>(buffer[at + kTypeAt]);
      int error = AddEntry(fd, buffer + at + kNameAt, type, listing);
      if (error != 0) {
        return error;
      }
      at += length;
    }
  }
#else
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* handle = own < 0 ? nullptr : fdopendir(own);
  if (handle == nullptr) {
    int error = errno;
    if (own >= 0) {
      close(own);
    }
    return error;
  }
  int error = 0;
  try {
    for (;;) {
      errno = 0;
      struct dirent* item = readdir(handle);
      if (item == nullptr) {
        error = errno;
        break;
      }
      error = AddEntry(fd, item->d_name, item->d_type, listing);
      if (error != 0) {
        break;
      }
    }
  } catch (...) {
    closedir(handle);
    throw;
  }
  closedir(handle);
  return error;
#endif
}

// Gives the unnamed file open as `fd` the name `name` in `directory`; fails when anything
// exists there. Returns 0 or -1 with errno set.
int LinkUnnamed(int fd, int directory, const char* name, DeviceFacts* facts) {
  if (namingRefused) {
    errno = EPERM;
    return -1;
  }
#if defined(AT_EMPTY_PATH)
  // Linking the handle itself spares the walk through /proc; kernels before 6.10 allow it to
  // privileged callers only.
  if (facts->linkHandle != Ability::kNo) {
    if (linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0) {
      facts->linkHandle = Ability::kYes;
      return 0;
    }
    if (errno != ENOENT && errno != EPERM && errno != EINVAL) {
      return -1;
    }
    facts->linkHandle = Ability::kNo;
  }
#endif
  char procPath[64];
  std::snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, procPath, directory, name, AT_SYMLINK_FOLLOW);
}

// Learns, before the first copy on the device of `directory`, whether a file can be made
// unnamed there and then given a name: an unnamed file of the program's own is made and named
// with a temporary name, which is removed at once. Where it cannot, every copy there starts
// from a named temporary file, the first one too. May throw std::bad_alloc.
void ProbeUnnamedFiles(int directory, DeviceFacts* facts) {
#if defined(O_TMPFILE)
  // A FUSE driver acts when a file is closed, which the handling of an unnamed file does not
  // allow for (HandleOnCopy): there every copy starts from a named file.
  struct statfs fileSystem;
  if (fstatfs(directory, &fileSystem) == 0 && static_cast<long>(fileSystem.f_type) == kFuseMagic) {
    facts->unnamedFiles = Ability::kNo;
    return;
  }
  int fd = openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS) {
      facts->unnamedFiles = Ability::kNo;
    }
    return;  // otherwise (a full disk, say) the next copy asks again
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = NewTemporaryName();
    if (LinkUnnamed(fd, directory, name.c_str(), facts) == 0) {
      unlinkat(directory, name.c_str(), 0);
      facts->unnamedFiles = Ability::kYes;
      break;
    }
    if (errno == EPERM || errno == EACCES || errno == ENOENT || errno == EINVAL ||
        errno == EOPNOTSUPP || errno == ENOTSUP || errno == EXDEV || errno == ENOSYS) {
      facts->unnamedFiles = Ability::kNo;
      break;
    }
    if (errno != EEXIST) {
      break;  // a full disk or a failed device: the next copy asks again
    }
  }
  close(fd);
#else
  (void)directory;
  facts->unnamedFiles = Ability::kNo;
#endif
}

// Renames `from` to `to` within `directory` with the flags of renameat2. Asked for every file:
// where the flags are refused, the weaker way that follows is taken for that file alone.
// Returns 0; 1 where the flags are not offered (then nothing was done); -1 with errno set.
int RenameWithFlags(int directory, const char* from, const char* to, unsigned flags) {
#if defined(__linux__) && defined(SYS_renameat2)
  constexpr unsigned kRenameNoReplace = 1;
  if (Injected(flags == kRenameNoReplace ? os::SystemCall::kRenameNoReplace
                                         : os::SystemCall::kExchange) == 0 &&
      syscall(SYS_renameat2, directory, from, directory, to, flags) == 0) {
    return 0;
  }
  return errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ? 1 : -1;
#else
  (void)directory;
  (void)from;
  (void)to;
  (void)flags;
  return 1;
#endif
}

int LookPastCache(int fd, const char* name, struct stat* status);

// Moves `from` to `to` within `directory` unless something exists at `to`. Where this is done
// with a hard link, `from` is left for the caller to remove (`fromLeft`): a FUSE driver that
// works by path loses a handle opened through a name once that name is removed. Returns 0 or
// -1 with errno set.
int RenameNoReplace(int directory, const char* from, const char* to, bool* fromLeft) {
  *fromLeft = false;
  constexpr unsigned kRenameNoReplace = 1;
  const int renamed = RenameWithFlags(directory, from, to, kRenameNoReplace);
  if (renamed <= 0) {
    return renamed;
  }
  // Without an exclusive rename a hard link fails as well when the name is taken.
  if (Injected(os::SystemCall::kLink) == 0 && linkat(directory, from, directory, to, 0) == 0) {
    *fromLeft = true;  // for the caller to remove
    return 0;
  }
  // A name that is taken, or gone, is the answer; any other refusal is the file system's
  // (FAT has no hard links, an rclone mount answers EIO, a network share EPERM or EXDEV).
  if (errno == EEXIST || errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) {
    return -1;
  }
  // Neither is offered: look first, past the attribute cache, then rename.
  struct stat status;
  if (LookPastCache(directory, to, &status) == 0 || errno != ENOENT) {
    errno = EEXIST;
    return -1;
  }
  if (Injected(os::SystemCall::kRenameAfterLook) != 0) {
    return -1;
  }
  return renameat(directory, from, directory, to);
}

// Swaps the entries `from` and `to` of `directory`. Returns 0; 1 where the file system does
// not offer it (then nothing was done); -1 with errno set.
int Exchange(int directory, const char* from, const char* to) {
  constexpr unsigned kRenameExchange = 2;
  return RenameWithFlags(directory, from, to, kRenameExchange);
}

// Run by an update's commit between its last look at the target and the step into place.
void (*beforeStepIntoPlace)() = nullptr;
// Run by an update's commit after an exchange, before the names are swapped back.
void (*afterExchange)() = nullptr;
// Run by a commit once the copy is in place, before its stamp is read back.
void (*afterStepIntoPlace)() = nullptr;

// --- Replacements --------------------------------------------------------------------------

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
Replacements replacements;

// Closes a replacement that will not take its target's place and removes its file.
void Discard(const Replacement& replacement) {
  if (replacement.fd >= 0) {
    close(replacement.fd);
  }
  if (replacement.leaseHandleOwned) {
    close(replacement.leaseHandle);
  }
  if (!replacement.temporaryName.empty()) {
    unlinkat(replacement.directory, replacement.temporaryName.c_str(), 0);
  }
  close(replacement.directory);
}

// Discards every replacement that was begun and neither committed nor abandoned.
void EndReplacements() {
  for (const auto& entry : replacements.byHandle) {
    Discard(entry.second);
  }
  replacements.byHandle.clear();
}

// Makes a named temporary file in `directory`, owner-only. Returns a descriptor or -1.
int CreateNamedTemporary(int directory, std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = NewTemporaryName();
    int fd = openat(directory, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  return -1;
}

// Looks at the entry `name` in the directory `fd` without following a link, or with `name`
// "" at the file open as `fd` itself (any kind of descriptor), past the kernel's attribute
// cache: a network or FUSE file system asks its server again (statx with
// AT_STATX_FORCE_SYNC), so that a file saved on another machine a moment ago shows its new
// date and size; a local file system ignores the flag. Used for every look that guards data.
// Returns 0 or -1 with errno set.
int LookPastCache(int fd, const char* name, struct stat* status) {
  const int flags = AT_SYMLINK_NOFOLLOW | (*name == '\0' ? AT_EMPTY_PATH : 0);
#if defined(__linux__) && defined(STATX_BASIC_STATS) && defined(AT_STATX_FORCE_SYNC)
  struct statx fresh;
  if (statx(fd, name, flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &fresh) == 0) {
    std::memset(status, 0, sizeof(*status));
    status->st_dev = makedev(fresh.stx_dev_major, fresh.stx_dev_minor);
    status->st_ino = static_cast<ino_t>(fresh.stx_ino);
    status->st_mode = static_cast<mode_t>(fresh.stx_mode);
    status->st_nlink = static_cast<nlink_t>(fresh.stx_nlink);
    status->st_uid = static_cast<uid_t>(fresh.stx_uid);
    status->st_gid = static_cast<gid_t>(fresh.stx_gid);
    status->st_rdev = makedev(fresh.stx_rdev_major, fresh.stx_rdev_minor);
    status->st_size = static_cast<off_t>(fresh.stx_size);
    status->st_blksize = static_cast<blksize_t>(fresh.stx_blksize);
    status->st_blocks = static_cast<blkcnt_t>(fresh.stx_blocks);
    status->st_atim = {static_cast<time_t>(fresh.stx_atime.tv_sec),
                       static_cast<long>(fresh.stx_atime.tv_nsec)};
    status->st_mtim = {static_cast<time_t>(fresh.stx_mtime.tv_sec),
                       static_cast<long>(fresh.stx_mtime.tv_nsec)};
    status->st_ctim = {static_cast<time_t>(fresh.stx_ctime.tv_sec),
                       static_cast<long>(fresh.stx_ctime.tv_nsec)};
    return 0;
  }
  // A kernel or sandbox that does not know the call: the plain look, asked again every time.
  if (errno != ENOSYS && errno != EPERM && errno != EINVAL) {
    return -1;
  }
#endif
  return fstatat(fd, name, status, flags);
}

// True when `status` is that of an ordinary, owner-writable file whose identity is `seen` (0:
// any such file); the file is `name` in `fd`, or open as `fd` when `name` is null. Sets errno
// when it is not. May throw std::bad_alloc.
bool IsTheSeenFile(const struct stat& status, int fd, const char* name, FileIdentity seen) {
  if (!S_ISREG(status.st_mode) || (status.st_mode & S_IWUSR) == 0 ||
      (seen != 0 && IdentityOf(status, fd, name) != seen)) {
    errno = EACCES;
    return false;
  }
  return true;
}

// True when the entry `leaf` in `directory` is still the ordinary, owner-writable file whose
// identity is `seen` (0: any such file). Sets errno when it is not. May throw std::bad_alloc.
bool StillTheSeenFile(int directory, const std::string& leaf, FileIdentity seen,
                      struct stat* status) {
  if (LookPastCache(directory, leaf.c_str(), status) != 0) {
    return false;
  }
  return IsTheSeenFile(*status, directory, leaf.c_str(), seen);
}

// The handle through which the stamp of the replacement file is read back once it is in
// place: opened through the file itself, never by a name that someone else could have
// changed. An unnamed file is only offered by local file systems, where closing a file
// commits nothing: it is opened again for reading, so that its writer can be closed before
// the step and a read lease taken on it (the descriptor that wrote it where it cannot be read
// by its owner). A named one may be on a FUSE file system whose driver acts when the file is
// closed: an O_PATH handle involves no driver, so the replacement's descriptor is closed, and
// the driver done with it, before the step into place. Returns a descriptor or -1.
int HandleOnCopy(const Replacement& replacement) {
  char procPath[64];
  std::snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", replacement.fd);
  if (replacement.temporaryName.empty()) {
    const int reader = open(procPath, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    return reader >= 0 ? reader : replacement.fd;
  }
  int fd = open(procPath, O_PATH | O_CLOEXEC);
  if (fd >= 0) {
    return fd;
  }
  // Without /proc: the temporary name, taken only while it is still the open file.
  fd = openat(replacement.directory, replacement.temporaryName.c_str(),
              O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat named;
  struct stat open;
  if (fd >= 0 && fstat(fd, &named) == 0 && fstat(replacement.fd, &open) == 0 &&
      named.st_dev == open.st_dev && named.st_ino == open.st_ino) {
    return fd;
  }
  if (fd >= 0) {
    close(fd);
  }
  return fcntl(replacement.fd, F_DUPFD_CLOEXEC, 3);
}

// Sets the modification time of the file open as `handle` (any kind of descriptor) to
// `time`, with its access time `accessed`. Returns 0 or -1 with errno set.
int SetTimes(int handle, const struct timespec& accessed, time_t time) {
  struct timespec times[2];
  times[0] = accessed;
  times[1].tv_sec = time;
  times[1].tv_nsec = 0;
  if (utimensat(handle, "", times, AT_EMPTY_PATH) == 0) {
    return 0;
  }
  return errno == EBADF || errno == EINVAL ? futimens(handle, times) : -1;
}

// Reads the stamp of the copy back through `handle` once it is in place; where the file
// system did not keep it (FUSE drivers for FAT drop it in a rename, and say nothing; an ext4
// with small inodes holds nothing after 2038), sets it once more through the handle and reads
// it again, but only on a copy that nobody has opened for writing since it took its place:
// where someone has, the file and its date are as that writer leaves them. That is known by
// the copy's read lease, unbroken; where no lease could be had, or it was given up for the
// step (a server that refuses to rename a file open anywhere), by its size, unchanged.
// Returns true when the file carries the modification time `time`.
bool KeepStamp(int handle, time_t time, const Replacement& replacement) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat status;
    if (LookPastCache(handle, "", &status) != 0) {
      return false;
    }
    // The time set is an even second: a file that carries the time of its copy, made within
    // the same two seconds, gives the same stamp but not the same time.
    if (status.st_mtim.tv_sec == time && status.st_mtim.tv_nsec == 0) {
      return true;
    }
    // Under an unbroken lease anyone who opens the copy for writing now waits until the lease
    // is given up, so the stamp set here comes before their first write; a lease that such
    // an open breaks reads as F_UNLCK at once (a reader's open of a write lease leaves F_RDLCK).
    const int lease = replacement.copyLeased ? fcntl(replacement.leaseHandle, F_GETLEASE) : -1;
    const bool untouched = replacement.copyLeased ? lease == F_RDLCK || lease == F_WRLCK
                                                  : status.st_size == replacement.sizeBeforeStep;
    // The access time is given as it is, not left out: some FUSE drivers (FAT, exFAT) drop a
    // change that leaves it out, and say it was made.
    if (attempt == 1 || !untouched ||
        SetTimes(handle, status.st_atim, time) != 0) {
      return false;
    }
  }
  return false;
}

// --- Permission bits and owners of copies ---------------------------------------------------
//
// A copy never grants group or others a permission bit that its source denies them.

// Whether the mount of the file system on `device`, as /proc/self/mountinfo lists it, has one
// of the `count` types in `types`. False when it cannot be told.
bool MountTypeIs(dev_t device, const char* const* types, std::size_t count) {
  std::string line;
  if (!MountInfoLine(device, &line)) {
    return false;
  }
  const std::size_t dash = line.find(" - ");
  const std::size_t typeEnd = line.find(' ', dash + 3);
  const std::string mountType = line.substr(dash + 3, typeEnd - (dash + 3));
  for (std::size_t i = 0; i < count; ++i) {
    if (mountType == types[i]) {
      return true;
    }
  }
  return false;
}

// Whether the file system of `fd` (open on `device`) keeps permission bits and owners of its
// own, rather than showing every file with its driver's mask (FAT, exFAT, NTFS without a user
// mapping). Asked of every source on its own open handle, so no answer outlives what it is
// about: a kernel driver is known by its magic number; a FUSE driver by the type of its mount
// in /proc/self/mountinfo, found by the device number, which no other file system can take
// while `fd` holds this one. Whatever is not known to lack them counts as having them: the
// rules of an update can then only narrow a copy, never widen it.
bool KeepsPermissionBits(int fd, dev_t device) {
  constexpr long kMsdosMagic = 0x4d44;  // msdos and vfat
  constexpr long kExfatMagic = 0x2011BAB0;
  constexpr long kNtfsMagic = 0x5346544e;  // the read-only ntfs driver
  constexpr long kFuseMagic = 0x65735546;
  struct statfs fileSystem;
  if (fstatfs(fd, &fileSystem) != 0) {
    return true;
  }
  const long type = static_cast<long>(fileSystem.f_type);
  if (type == kMsdosMagic || type == kExfatMagic || type == kNtfsMagic) {
    return false;
  }
  if (type != kFuseMagic) {
    return true;
  }
  // The FUSE drivers whose mounts name them; exfat-fuse and ntfs-3g mount as plain "fuse" or
  // "fuseblk" and cannot be told from drivers with bits of their own.
  static const char* const kWithoutBits[] = {"fuse.fusefat"};
  try {
    return !MountTypeIs(device, kWithoutBits, sizeof(kWithoutBits) / sizeof(kWithoutBits[0]));
  } catch (const std::bad_alloc&) {
    return true;
  }
}

// Whether `uid` may read the file whose status is `source` by its bits. Root reads every file.
// For another user than the file's owner, whether the group's bits or the others' apply
// depends on groups not looked up here, so both must allow it.
bool MayRead(const struct stat& source, uid_t uid) {
  if (uid == 0) {
    return true;
  }
  if (uid == source.st_uid) {
    return (source.st_mode & S_IRUSR) != 0;
  }
  return (source.st_mode & (S_IRGRP | S_IROTH)) == (S_IRGRP | S_IROTH);
}

// Decides the bits and owner of an update of the file whose status is `target` from the
// source whose status is `source` (`sourceHasBits`: see KeepsPermissionBits): the target's
// bits less the group and other bits that the source lacks; the target's owner and group only
// where both may read the source by its bits, else the run's own; a set-ID bit only where the
// source has it too and the same owner (and, for set-group-ID, the same group) as the result.
void DecideUpdatePermissions(const struct stat& source, const struct stat& target,
                             bool sourceHasBits, Replacement* replacement) {
  const mode_t targetBits = target.st_mode & 07777;
  const mode_t sourceBits = source.st_mode & 07777;
  mode_t bits = targetBits & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  bool keepOwner = true;
  if (sourceHasBits) {
    bits &= ~(~sourceBits & 077);
    // The group matters only when it may read the copy; its members other than those of the
    // source's group read the source by the others' bits.
    const bool groupMayRead =
        (bits & S_IRGRP) == 0 || target.st_gid == source.st_gid || (sourceBits & S_IROTH) != 0;
    keepOwner = MayRead(source, target.st_uid) && groupMayRead;
  }
  replacement->setOwner = keepOwner && geteuid() == 0;
  replacement->owner = replacement->setOwner ? target.st_uid : geteuid();
  replacement->group = replacement->setOwner ? target.st_gid : getegid();
  if ((targetBits & sourceBits & S_ISUID) != 0 && source.st_uid == replacement->owner) {
    bits |= S_ISUID;
  }
  if ((targetBits & sourceBits & S_ISGID) != 0 && source.st_uid == replacement->owner &&
      source.st_gid == replacement->group) {
    bits |= S_ISGID;
  }
  replacement->finalPermissions = bits;
}

// Gives the finished replacement its owner and permission bits where the file system can
// hold them. A write by an ordinary user clears the set-ID bits, so this comes after the
// bytes. A set-ID bit is given only when the file did get the owner (and group) it was decided
// for. Returns 0 or a POSIX error code.
int SetFinalPermissions(const Replacement& replacement) {
  if (replacement.setOwner) {
    // Best effort: a file system without owners keeps the file as the run's own.
    if (fchown(replacement.fd, replacement.owner, replacement.group) != 0) {
      errno = 0;
    }
  }
  if (replacement.permissionsSet) {
    return 0;
  }
  mode_t bits = replacement.finalPermissions;
  if ((bits & (S_ISUID | S_ISGID)) != 0) {
    struct stat status;
    if (fstat(replacement.fd, &status) != 0) {
      return errno;
    }
    if (status.st_uid != replacement.owner) {
      bits &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    if (status.st_gid != replacement.group) {
      bits &= ~static_cast<mode_t>(S_ISGID);
    }
  }
  if (fchmod(replacement.fd, bits) != 0 && !IsUnsupported(errno)) {
    return errno;
  }
  return 0;
}

// --- Flushes to the device ------------------------------------------------------------------
//
// What a line reports is on the device: each copy is flushed before it takes its name, where
// the step into place may reach the device first the file and its directory are flushed again
// after it, and FlushChanges flushes each file system a pair changed before the pair ends.

int (*flushHook)(os::FlushPoint) = nullptr;
bool flushAfterStepAlways = false;

// Runs the flush `flush` of kind `point`. Returns 0 or a POSIX error code.
template <typename Call>
int FlushBy(os::FlushPoint point, Call flush) {
  if (flushHook != nullptr) {
    const int planted = flushHook(point);
    if (planted != 0) {
      return planted;
    }
  }
  while (flush() != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// Flushes the file or directory open (not O_PATH) as `fd`: its data and its own record.
int FlushFile(int fd, os::FlushPoint point) {
  return FlushBy(point, [fd] { return fsync(fd); });
}

// Flushes the whole file system that `fd` (any handle but O_PATH) is on.
int FlushFileSystem(int fd, os::FlushPoint point) {
  return FlushBy(point, [fd] { return syncfs(fd); });
}

// Flushes the directory open as `fd`. A file system without a flush of directories (it
// answers EINVAL) writes their entries with the files, which were flushed themselves.
int FlushDirectoryHandle(int fd, os::FlushPoint point) {
  const int error = FlushFile(fd, point);
  return error == EINVAL ? 0 : error;
}

// Whether the ext4 file system on `device` has a journal: its options, as the kernel lists
// them under the name of its block device, name a data mode only then. False when it cannot
// be told.
bool Ext4HasJournal(dev_t device) {
  char link[PATH_MAX];
  char sysPath[64];
  std::snprintf(sysPath, sizeof(sysPath), "/sys/dev/block/%u:%u", major(device), minor(device));
  const ssize_t length = readlink(sysPath, link, sizeof(link) - 1);
  if (length <= 0) {
    return false;
  }
  link[length] = '\0';
  const char* name = std::strrchr(link, '/');
  name = name == nullptr ? link : name + 1;
  char optionsPath[PATH_MAX + 32];
  std::snprintf(optionsPath, sizeof(optionsPath), "/proc/fs/ext4/%s/options", name);
  const int fd = open(optionsPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char options[4096];
  std::size_t got = 0;
  ssize_t part;
  while (got < sizeof(options) - 1 &&
         (part = read(fd, options + got, sizeof(options) - 1 - got)) > 0) {
    got += static_cast<std::size_t>(part);
  }
  close(fd);
  options[got] = '\0';
  // One option a line.
  for (const char* line = options; *line != '\0';) {
    if (std::strncmp(line, "data=", 5) == 0) {
      return true;
    }
    const char* end = std::strchr(line, '\n');
    if (end == nullptr) {
      break;
    }
    line = end + 1;
  }
  return false;
}

// Whether a step into place in the directory `directory` (any handle) can reach the device
// before the record of the file it names: true except where a journal orders every change of
// metadata after those before it, so that a name appears only after the file that was flushed
// before the step (ext4 with a journal, XFS, Btrfs). Asked for every file on the handle of its
// own directory: the file system there is what decides, not what an earlier file was on.
// True where it cannot be told.
bool StepMayPrecedeTheFile(int directory) {
  constexpr long kExt4Magic = 0xEF53;  // also ext2 and ext3, and ext4 without a journal
  constexpr long kXfsMagic = 0x58465342;
  constexpr long kBtrfsMagic = 0x9123683E;
  if (flushAfterStepAlways) {
    return true;
  }
  struct statfs fileSystem;
  if (fstatfs(directory, &fileSystem) != 0) {
    return true;
  }
  const long type = static_cast<long>(fileSystem.f_type);
  if (type == kXfsMagic || type == kBtrfsMagic) {
    return false;
  }
  struct stat status;
  return type != kExt4Magic || fstat(directory, &status) != 0 || !Ext4HasJournal(status.st_dev);
}

// Whether `fd` (any handle) is on the kernel's msdos or vfat file system, which writes an entry
// of a renamed file only when the file is written back.
bool OnKernelFat(int fd) {
  constexpr long kMsdosMagic = 0x4d44;  // msdos and vfat
  struct statfs fileSystem;
  return fstatfs(fd, &fileSystem) == 0 && static_cast<long>(fileSystem.f_type) == kMsdosMagic;
}

// Flushes the directory `name` of `directory` (`name` "." for `directory` itself), or, where
// it cannot be opened to be flushed (a directory its owner may not list), the whole file
// system through `fallback` (any handle but O_PATH; -1 for none). Returns 0 or a POSIX error
// code.
int FlushDirectoryAt(int directory, const char* name, int fallback, os::FlushPoint point) {
  const int fd = openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return errno == EACCES && fallback >= 0 ? FlushFileSystem(fallback, point) : errno;
  }
  const int error = FlushDirectoryHandle(fd, point);
  close(fd);
  return error;
}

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
Changes changes;

// Records that the directory `directory` (any handle) was changed, or is about to be.
void RecordChange(int directory) {
  struct stat status;
  if (fstat(directory, &status) != 0) {
    changes.someUnrecorded = true;
    return;
  }
  for (const ChangedFileSystem& known : changes.fileSystems) {
    if (known.device == status.st_dev) {
      return;
    }
  }
  const int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    changes.someUnrecorded = true;
    return;
  }
  try {
    changes.fileSystems.push_back({status.st_dev, fd});
  } catch (const std::bad_alloc&) {
    close(fd);
    changes.someUnrecorded = true;
  }
}

// Closes the handles of the changed file systems and forgets them.
void ForgetChanges() {
  for (const ChangedFileSystem& known : changes.fileSystems) {
    close(known.fd);
  }
  changes = Changes();
}

// Flushes the directory just made as `leaf` in `parent` (any handle), and `parent`, which
// holds its entry. Returns 0 or a POSIX error code.
int FlushMadeDirectory(int parent, const char* leaf) {
  constexpr os::FlushPoint kPoint = os::FlushPoint::kMadeDirectory;
  const int made = openat(parent, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (made < 0) {
    if (errno != EACCES) {
      return errno;
    }
    // Its owner may not list it (its source's bits): the whole file system is flushed.
    const int up = openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) {
      return errno;
    }
    const int error = FlushFileSystem(up, kPoint);
    close(up);
    return error;
  }
  int error = FlushDirectoryHandle(made, kPoint);
  if (error == 0) {
    error = FlushDirectoryAt(parent, ".", made, kPoint);
  }
  close(made);
  return error;
}

// A handle through which the file open as `copy` (any handle, O_PATH too) can be flushed:
// `copy` itself, or a new one opened through it, not by its name, which someone else may have
// changed by now. Returns a descriptor, or -1 with errno set.
int HandleToFlush(int copy) {
  const int flags = fcntl(copy, F_GETFL);
  if (flags < 0 || (flags & O_PATH) == 0) {
    return flags < 0 ? -1 : copy;
  }
  char procPath[64];
  std::snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", copy);
  int file = open(procPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file < 0 && errno == EACCES) {
    file = open(procPath, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  return file;
}

}  // namespace

namespace os {

int ListDirectory(const char* pattern, DirectoryListing* listing) {
  // The pattern is a directory path, a separator and the pattern of every entry.
  std::string directory(pattern);
  std::size_t separator = directory.rfind('/');
  directory.erase(separator == std::string::npos ? 0 : separator + 1);
  int fd = OpenDirectoryToList(directory);
  if (fd < 0) {
    Fail(errno);
    return GetLastDosError();
  }
  int error = 0;
  try {
    error = ReadEntries(fd, listing);
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  close(fd);
  if (error != 0) {
    Fail(error);
    return GetLastDosError();
  }
  return 0;
}

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

std::uint64_t HostTag() {
  // Worked out again in a child made by fork, which may be in a namespace of its own.
  static std::uint64_t tag = 0;
  static pid_t taggedProcess = 0;
  if (tag != 0 && taggedProcess == getpid()) {
    return tag;
  }
  taggedProcess = getpid();
  // A process id names one process only within one boot of one kernel and one PID namespace:
  // the random id the kernel draws at boot, and the namespace's inode, tell them apart. Where
  // /proc cannot say, the host name stands in for both.
  char text[256 + 64 + 2] = {};
  std::size_t length = 0;
  const int bootId = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (bootId >= 0) {
    const ssize_t got = read(bootId, text, 64);
    length = got > 0 ? static_cast<std::size_t>(got) : 0;
    close(bootId);
  }
  if (length > 0) {
    const ssize_t got = readlink("/proc/self/ns/pid", text + length, 64);
    length += got > 0 ? static_cast<std::size_t>(got) : 0;
  } else if (gethostname(text, 256) == 0) {
    text[255] = '\0';
    length = std::strlen(text);
  }
  std::uint64_t fields[(sizeof(text) + 7) / 8] = {};
  std::memcpy(fields, text, length);
  tag = MixIdentity(fields, (length + 7) / 8 + 1);
  return tag;
}

void UseComponentWalk(bool walk) {
  componentWalkForced = walk;
  if (confinement.has_value()) {
    confinement->openat2Missing = walk;
  }
}

void RefuseNamingUnnamedFiles(bool refuse) {
  namingRefused = refuse;
  devices = Devices();
}

void SetBeforeStepIntoPlace(void (*hook)()) { beforeStepIntoPlace = hook; }

void SetAfterExchange(void (*hook)()) { afterExchange = hook; }

void SetFlushHook(int (*hook)(FlushPoint point)) { flushHook = hook; }

void FlushAfterStepEverywhere(bool always) { flushAfterStepAlways = always; }

void SetAfterStepIntoPlace(void (*hook)()) { afterStepIntoPlace = hook; }

void SetInjectedFailure(int (*hook)(SystemCall call)) { injectedFailure = hook; }

bool ProcessMayBeRunning(unsigned long processId) {
  if (processId == 0 || processId > 0x7FFFFFFFul) {
    return false;
  }
  return kill(static_cast<pid_t>(processId), 0) == 0 || errno != ESRCH;
}

}  // namespace os

void StartPlatform(int* /*argc*/, char*** /*argv*/) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != fd && opened >= 0) {
        close(opened);
      }
    }
  }
}

void ConfineToTrees(const char* firstRoot, const char* secondRoot) {
  EndConfinement();
  confinement.emplace();
  confinement->openat2Missing = componentWalkForced;
  const char* given[2] = {firstRoot, secondRoot};
  for (int i = 0; i < 2; ++i) {
    if (given[i] == nullptr) {
      continue;
    }
    Root& root = confinement->roots[i];
    if (!CopyText(given[i], &root.path)) {
      confinement->incomplete = true;
      continue;
    }
    // The roots are the user's to name: links on the way to them are followed.
    root.fd = open(root.path.empty() ? "/" : root.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    root.openError = root.fd < 0 ? errno : 0;
    struct stat status;
    if (root.fd >= 0 && fstat(root.fd, &status) != 0) {
      root.openError = errno;
      close(root.fd);
      root.fd = -1;
    } else if (root.fd >= 0) {
      root.device = status.st_dev;
      root.inode = status.st_ino;
    }
    if (root.fd < 0 && root.openError == 0) {
      root.openError = ENOENT;
    }
  }
}

void EndConfinement() {
  EndReplacements();
  ForgetChanges();
  if (!confinement.has_value()) {
    return;
  }
  for (Root& root : confinement->roots) {
    if (root.fd >= 0) {
      close(root.fd);
    }
  }
  confinement.reset();
}

int MakeDirectory(const char* path, const char* sourcePath) {
  mode_t bits = 0777;
  if (sourcePath != nullptr) {
    // Looked at before the target is located: both may share a root's cached directory.
    Location source;
    int error = Locate(sourcePath, &source);
    if (error != 0) {
      return Fail(error);
    }
    struct stat status;
    if (fstatat(source.fd, source.leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(errno);
    }
    if (!S_ISDIR(status.st_mode)) {
      return Fail(ENOTDIR);
    }
    bits = (status.st_mode & (0777 | S_ISVTX)) | S_IWUSR | S_IXUSR;
  }
  Location location;
  int error = Locate(path, &location);
  if (error != 0) {
    return Fail(error);
  }
  if (mkdirat(location.fd, location.leaf.c_str(), bits) != 0) {
    return Fail(errno);
  }
  RecordChange(location.fd);
  if (StepMayPrecedeTheFile(location.fd)) {
    error = FlushMadeDirectory(location.fd, location.leaf.c_str());
    if (error != 0) {
      // One that may not be on the device is removed again while it is empty.
      unlinkat(location.fd, location.leaf.c_str(), AT_REMOVEDIR);
      return Fail(error);
    }
  }
  return 0;
}

int FlushChanges() {
  int error = 0;
  bool syncAll = changes.someUnrecorded;
  for (const ChangedFileSystem& known : changes.fileSystems) {
    const int flushed = FlushFileSystem(known.fd, os::FlushPoint::kFileSystem);
    if (error == 0) {
      error = flushed;
    }
    // syncfs does not reach a FUSE driver; its directories were flushed with each change,
    // and sync() writes the caches of the block devices that the drivers write through.
    struct statfs fileSystem;
    if (fstatfs(known.fd, &fileSystem) != 0 || static_cast<long>(fileSystem.f_type) == kFuseMagic) {
      syncAll = true;
    }
  }
  if (syncAll) {
    sync();
  }
  ForgetChanges();
  return error == 0 ? 0 : Fail(error);
}

int OpenRegularNoFollow(const char* path) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = -1;
  BelowRoot below;
  if (confinement.has_value() && confinement->incomplete) {
    return Fail(ENOMEM);
  }
  if (SplitBelowRoot(path, &below)) {
    // Below a root the whole path is resolved in the one open, from the root's handle.
    if (below.root->fd < 0) {
      return Fail(below.root->openError);
    }
    if (IsBadLeaf(below.leaf)) {
      return Fail(EINVAL);
    }
    fd = OpenBeneath(below.root->fd, below.relative, kFlags);
  } else {
    Location location;
    int error = Locate(path, &location);
    if (error != 0) {
      return Fail(error);
    }
    fd = openat(location.fd, location.leaf.c_str(), kFlags);
  }
  if (fd < 0) {
    return Fail(errno);
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return FailWith(kDosAccessDenied);
  }
  // An ordinary file never blocks; the flag only kept the open from waiting on a pipe.
  // The open set no other status flag that F_SETFL changes, so clearing them all clears it.
  fcntl(fd, F_SETFL, 0);
  return fd;
}

int OpenFollowingLinks(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return Fail(errno);
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
    close(fd);
    return FailWith(kDosAccessDenied);
  }
  return fd;
}

long ReadFile(int handle, void* buffer, std::size_t count) {
  for (;;) {
    ssize_t got = read(handle, buffer, count);
    if (got >= 0) {
      return static_cast<long>(got);
    }
    if (errno != EINTR) {
      return FailWith(kDosReadFault);
    }
  }
}

long WriteFile(int handle, const void* buffer, std::size_t count) {
  const char* bytes = static_cast<const char*>(buffer);
  std::size_t written = 0;
  while (written < count) {
    ssize_t put = write(handle, bytes + written, count - written);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(errno);
    }
    if (put == 0) {
      return FailWith(kDosWriteFault);
    }
    written += static_cast<std::size_t>(put);
  }
  return static_cast<long>(count);
}

int CloseFile(int handle) {
  if (close(handle) != 0) {
    return Fail(errno);
  }
  return 0;
}

int GetFileIdentity(int handle, FileIdentity* identity) {
  struct stat status;
  if (LookPastCache(handle, "", &status) != 0) {
    return Fail(errno);
  }
  try {
    *identity = IdentityOf(status, handle, nullptr);
  } catch (const std::bad_alloc&) {
    return FailWith(kDosNotEnoughMemory);
  }
  return 0;
}

int GetFileStamp(int handle, FileStamp* stamp) {
  struct stat status;
  if (LookPastCache(handle, "", &status) != 0) {
    return Fail(errno);
  }
  try {
    const StampClock clock = ClockOf(status, handle, nullptr, -1);
    if (clock.wallClock) {
      // What the PC that wrote it showed: the wall clock on the disk, in local time.
      *stamp =
          StampFromTime(LocalReading(StampFromTime(static_cast<std::int64_t>(status.st_mtime) +
                                                   std::int64_t{clock.mountOffsetMinutes} * 60)));
      return 0;
    }
  } catch (const std::bad_alloc&) {
    return FailWith(kDosNotEnoughMemory);
  }
  *stamp = StampFromTime(status.st_mtime);
  return 0;
}

int SetFileStamp(int handle, const FileStamp& stamp) {
  auto found = replacements.byHandle.find(handle);
  time_t time = static_cast<time_t>(TimeFromStamp(stamp));
  struct stat status;
  if (fstat(handle, &status) != 0) {
    return Fail(errno);
  }
  try {
    const int directory = found != replacements.byHandle.end() ? found->second.directory : -1;
    const StampClock clock = ClockOf(status, handle, nullptr, directory);
    if (clock.wallClock) {
      // The disk gets the local wall clock (what a PC shows and expects), which the mount
      // reads as its own conversion gives it.
      time = static_cast<time_t>(TimeFromStamp(LocalWallClock(TimeFromStamp(stamp))) -
                                 std::int64_t{clock.mountOffsetMinutes} * 60);
    }
  } catch (const std::bad_alloc&) {
    return FailWith(kDosNotEnoughMemory);
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = time;
  times[1].tv_nsec = 0;
  if (futimens(handle, times) != 0) {
    return Fail(errno);
  }
  if (found != replacements.byHandle.end()) {
    found->second.stampSet = true;
    found->second.stampTime = time;
  }
  return 0;
}

namespace {

// BeginReplacement without its guard against a failed allocation.
int BeginReplacementOrThrow(const char* targetPath, int sourceHandle, ReplaceMode mode,
                            FileIdentity seenTarget) {
  Location location;
  int error = Locate(targetPath, &location);
  if (error != 0) {
    return Fail(error);
  }
  Replacement replacement;
  replacement.mode = mode;
  replacement.seenTarget = seenTarget;
  replacement.leaf = location.leaf;
  struct stat target;
  if (mode == ReplaceMode::kUpdate &&
      !StillTheSeenFile(location.fd, location.leaf, seenTarget, &target)) {
    // Only the file the scan saw is replaced, whoever runs the program: not one saved since,
    // not one made read-only, and not one that has gone.
    return Fail(errno);
  }
  struct stat source;
  if (fstat(sourceHandle, &source) != 0) {
    return Fail(errno);
  }
  if (mode == ReplaceMode::kUpdate) {
    replacement.device = target.st_dev;
    DecideUpdatePermissions(source, target, KeepsPermissionBits(sourceHandle, source.st_dev),
                            &replacement);
  } else {
    replacement.finalPermissions = (source.st_mode & 0777) | S_IWUSR;
  }
  struct stat directory;
  if (fstat(location.fd, &directory) != 0) {
    return Fail(errno);
  }
  replacement.directoryDevice = directory.st_dev;
  replacement.directoryInode = directory.st_ino;
  if (mode == ReplaceMode::kAdd) {
    replacement.device = directory.st_dev;
  }
  DeviceFacts& facts = FactsOf(replacement.device);
  if (facts.unnamedFiles == Ability::kUnknown) {
    ProbeUnnamedFiles(location.fd, &facts);
  }
  // The replacement keeps the directory's handle until it is committed or discarded. A handle
  // that Locate opened for this call is taken over (the Location no longer closes it); a
  // root's, which stays the root's until EndConfinement, is duplicated.
  if (location.owned) {
    replacement.directory = location.fd;
    location.owned = false;
  } else {
    replacement.directory = fcntl(location.fd, F_DUPFD_CLOEXEC, 3);
    if (replacement.directory < 0) {
      return Fail(errno);
    }
  }
  int fd = -1;
#if defined(O_TMPFILE)
  // An unnamed file vanishes by itself if the run is stopped before it takes its place.
  if (facts.unnamedFiles == Ability::kYes) {
    // No one can reach an unnamed file, so an added one is made with its final bits at once
    // (the umask applies); an update's bits come after the bytes.
    const mode_t bits =
        mode == ReplaceMode::kAdd ? replacement.finalPermissions : S_IRUSR | S_IWUSR;
    fd = openat(replacement.directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, bits);
    if (fd >= 0) {
      replacement.permissionsSet = mode == ReplaceMode::kAdd;
    } else {
      error = errno;
      close(replacement.directory);
      return Fail(error);
    }
  }
#endif
  if (fd < 0) {
    try {
      fd = CreateNamedTemporary(replacement.directory, &replacement.temporaryName);
    } catch (const std::bad_alloc&) {
      close(replacement.directory);  // no file was made: its name comes first
      throw;
    }
    if (fd < 0) {
      error = errno;
      close(replacement.directory);
      return Fail(error);
    }
    if (mode == ReplaceMode::kAdd) {
      // A named file is made owner-only and widened once it is finished, so the umask is
      // applied here.
      const mode_t mask = umask(0);
      umask(mask);
      replacement.finalPermissions &= ~mask;
    }
  }
  replacement.fd = fd;
  try {
    replacements.byHandle[fd] = replacement;
  } catch (const std::bad_alloc&) {
    Discard(replacement);
    throw;
  }
  return fd;
}

// Ignores the signal that the kernel sends the holder of a lease when another process opens
// the file: the program looks at the lease itself instead. Its default would end the process.
void IgnoreLeaseBreakSignal() {
  static bool done = false;
  if (done) {
    return;
  }
  struct sigaction action;
  if (sigaction(SIGIO, nullptr, &action) == 0 && action.sa_handler == SIG_DFL) {
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGIO, &action, nullptr);
  }
  done = true;
}

// Takes a read lease on the finished copy `copy` (a handle on it) before it takes its place,
// so that whoever opens it for writing from then on waits until its stamp has been read back
// (KeepStamp), and is seen: the lease is breaking. Its writer is closed by now, so the copy is
// open for writing nowhere, and a lease refused on it is the file system's answer (a network
// file system may refuse one for reasons of its server's, which on the target would read as
// someone else writing to it): the target of an update is leased only where the copy was. A
// lease is asked for on every file; nothing is learned from one answer.
void LeaseCopy(int copy, Replacement* replacement) {
  IgnoreLeaseBreakSignal();
  struct stat status;
  if (fstat(copy, &status) == 0) {
    replacement->sizeBeforeStep = status.st_size;
  }
  // The descriptor that wrote an unnamed copy stands in for a reader where none could be
  // opened (no /proc): a write lease, which a reader's open only turns into a read lease.
  const int access = fcntl(copy, F_GETFL);
  const bool writer = access >= 0 && (access & O_ACCMODE) != O_RDONLY && (access & O_PATH) == 0;
  if (fcntl(copy, F_SETLEASE, writer ? F_WRLCK : F_RDLCK) == 0) {
    replacement->copyLeased = true;
    replacement->leaseHandle = copy;
    return;
  }
  if (errno != EBADF || writer) {
    return;
  }
  // An O_PATH handle takes no lease: the file is opened again, for reading, through it.
  char procPath[64];
  std::snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", copy);
  const int own = open(procPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (own < 0) {
    return;
  }
  if (fcntl(own, F_SETLEASE, F_RDLCK) != 0) {
    close(own);
    return;
  }
  replacement->copyLeased = true;
  replacement->leaseHandle = own;
  replacement->leaseHandleOwned = true;
}

// Gives up the copy's lease: from now on its stamp is set again only where its size shows no
// write.
void ReleaseCopyLease(Replacement* replacement) {
  if (replacement->leaseHandleOwned) {
    close(replacement->leaseHandle);
  } else if (replacement->copyLeased) {
    fcntl(replacement->leaseHandle, F_SETLEASE, F_UNLCK);
  }
  replacement->copyLeased = false;
  replacement->leaseHandle = -1;
  replacement->leaseHandleOwned = false;
}

// The target of an update, open for its last look and for the lease held across the step
// into place. Invariant: `fd` is closed by the destructor, which ends the lease.
struct HeldTarget {
  int fd = -1;
  bool pathOnly = false;  // opened with O_PATH, which takes no lease
  bool leased = false;
  bool inodesPersist = true;
  struct stat status;

  HeldTarget() = default;
  HeldTarget(const HeldTarget&) = delete;
  HeldTarget& operator=(const HeldTarget&) = delete;
  ~HeldTarget() { Release(); }

  // Closes the handle, which ends the lease.
  void Release() {
    if (fd >= 0) {
      close(fd);
    }
    fd = -1;
    leased = false;
  }
};

// The last look at an update's target: it must still be the file the scan saw, and no one
// else may have it open for writing (readers, a running program, a shared lock or a read-only
// map do not matter: the file they hold stays as it is). Where the file system granted a
// lease on the copy (LeaseCopy), a read lease is taken on the target, which is refused while
// anyone has it open for writing and breaks when anyone opens it for writing or cuts it short
// from now on, who then waits, and is seen (HeldTargetUnchanged). Without the right to a lease
// (an ordinary user updating another's file), on a file its owner cannot read, or where the
// file system grants none, the look alone is made. Returns 0 or a POSIX error code.
int HoldTarget(const Replacement& replacement, HeldTarget* held) {
  const char* leaf = replacement.leaf.c_str();
  held->fd = openat(replacement.directory, leaf,
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (held->fd < 0 && errno == EACCES) {
    held->fd = openat(replacement.directory, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    held->pathOnly = held->fd >= 0;
  }
  if (held->fd < 0) {
    // A lease of someone else's on it, or a FIFO or device put there: not the file seen.
    return errno == EWOULDBLOCK || errno == ENXIO ? EACCES : errno;
  }
  if (LookPastCache(held->fd, "", &held->status) != 0) {
    return errno;
  }
  if (!IsTheSeenFile(held->status, held->fd, nullptr, replacement.seenTarget)) {
    return errno;
  }
  held->inodesPersist = InodesPersist(held->status, held->fd, nullptr);
  if (replacement.copyLeased && !held->pathOnly) {
    IgnoreLeaseBreakSignal();
    if (fcntl(held->fd, F_SETLEASE, F_RDLCK) == 0) {
      held->leased = true;
    } else if (errno == EAGAIN || errno == EBUSY) {
      return EBUSY;  // open for writing elsewhere: an in-place write may be under way
    } else if (errno != EACCES && errno != EPERM) {
      return errno;
    }
  }
  // What was looked at through the handle is still at the path.
  struct stat named;
  if (LookPastCache(replacement.directory, leaf, &named) != 0) {
    return errno;
  }
  if (!IsTheSeenFile(named, replacement.directory, leaf, replacement.seenTarget) ||
      (held->inodesPersist &&
       (named.st_dev != held->status.st_dev || named.st_ino != held->status.st_ino))) {
    return EACCES;
  }
  return 0;
}

// True while no one has opened the held target for writing since its lease was taken, and
// nothing was written to it since the last look.
bool HeldTargetUnchanged(const HeldTarget& held) {
  if (held.leased && fcntl(held.fd, F_GETLEASE) != F_RDLCK) {
    return false;
  }
  // Its change time moves with the step into place, so size and modification time tell.
  struct stat now;
  return LookPastCache(held.fd, "", &now) == 0 && now.st_size == held.status.st_size &&
         now.st_mtim.tv_sec == held.status.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == held.status.st_mtim.tv_nsec;
}

// The swap back failed: someone renamed or removed one of the two names in between, and what
// was swapped out, which may hold a save, still has the temporary name. A temporary name is
// removed by a later scan once this run has ended, so the file is given a name of its own: the
// target's name where it is free again, else the target's name with ".tandrel-saved-", this
// process's id and a counter after it, which no scan removes; where that name cannot be made
// (too long, or refused for any other reason), the same with the target's name cut shorter,
// down to none of it. The names are made in a buffer of the longest name, with no memory
// asked for. Nothing is ever replaced.
void KeepSwappedOut(int directory, const char* temporary, const char* leaf) {
  auto moveTo = [&](const char* name) {
    bool fromLeft = false;
    if (RenameNoReplace(directory, temporary, name, &fromLeft) != 0) {
      return false;
    }
    if (fromLeft) {
      unlinkat(directory, temporary, 0);
    }
    return true;
  };
  if (moveTo(leaf)) {
    return;
  }
  const unsigned long processId = os::ProcessId();
  std::size_t kept = std::strlen(leaf);
  for (;;) {
    for (unsigned counter = 1; counter <= 100; ++counter) {
      char name[NAME_MAX + 1];
      const int length = std::snprintf(name, sizeof(name), "%.*s.tandrel-saved-%lu-%u",
                                       static_cast<int>(kept), leaf, processId, counter);
      if (length < 0 || static_cast<std::size_t>(length) >= sizeof(name)) {
        break;
      }
      if (moveTo(name)) {
        return;
      }
      if (errno != EEXIST) {
        break;
      }
    }
    if (kept == 0) {
      return;  // no name can be made here at all: the file keeps its temporary name
    }
    // Half as long, and never more than leaves room for what follows, cut where no UTF-8
    // character is split.
    kept = kept > 32 ? std::min<std::size_t>(kept / 2, NAME_MAX - 40) : 0;
    while (kept > 0 && (static_cast<unsigned char>(leaf[kept]) & 0xC0) == 0x80) {
      --kept;
    }
  }
}

// Holds back the signals that end a run from elsewhere (SIGINT, SIGTERM, SIGHUP and SIGQUIT)
// while it lives, and lets any that came meanwhile act as it ends: between an exchange and
// the look at what came out, or the swap back, the file that may hold a user's save has the
// temporary name, which a later scan removes once this run has ended.
struct EndingSignalsHeld {
  sigset_t previous;
  bool held = false;

  EndingSignalsHeld() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      sigaddset(&ending, signal);
    }
    held = sigprocmask(SIG_BLOCK, &ending, &previous) == 0;
  }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
  ~EndingSignalsHeld() {
    if (held) {
      sigprocmask(SIG_SETMASK, &previous, nullptr);
    }
  }
};

// Puts an update's copy, named `temporary`, in place of its target. Where the file system can
// exchange two names, the copy and the target swap names and what was swapped out is looked
// at: if it is not the file looked at last, or someone opened that file for writing or wrote
// to it meanwhile, the names are swapped back, so the save stays in place and the copy is
// dropped. Elsewhere (and where inode numbers do not persist, so that what was swapped out
// cannot be known again) the last look is followed by a rename. Returns 0 or a POSIX error
// code.
int ReplaceTarget(Replacement* replacement, int copy) {
  const int directory = replacement->directory;
  const char* temporary = replacement->temporaryName.c_str();
  const char* leaf = replacement->leaf.c_str();
  HeldTarget held;
  int error = HoldTarget(*replacement, &held);
  if (error != 0) {
    return error;
  }
  // Where inode numbers do not persist, what an exchange swapped out could not be known again.
  const bool canExchange = held.inodesPersist;
  bool hookRun = false;
  if (canExchange && beforeStepIntoPlace != nullptr) {
    beforeStepIntoPlace();
    hookRun = true;
  }
  const EndingSignalsHeld signalsHeld;
  const int exchanged = canExchange ? Exchange(directory, temporary, leaf) : 1;
  if (exchanged < 0) {
    return errno;
  }
  if (exchanged > 0) {
    struct stat target;
    if (!HeldTargetUnchanged(held) ||
        !StillTheSeenFile(directory, replacement->leaf, replacement->seenTarget, &target)) {
      return EBUSY;
    }
    if (held.inodesPersist &&
        (target.st_ino != held.status.st_ino || target.st_dev != held.status.st_dev)) {
      return EBUSY;
    }
    if (beforeStepIntoPlace != nullptr && !hookRun) {
      beforeStepIntoPlace();
    }
    if (Injected(os::SystemCall::kRenameOverTarget) == 0 &&
        renameat(directory, temporary, directory, leaf) == 0) {
      return 0;
    }
    if (errno != EBUSY) {
      return errno;
    }
    // A server that refuses to replace a file open anywhere (Samba through smbnetfs): the hold
    // on the target and on the copy is given up, the target looked at once more by name, and
    // renamed over.
    held.Release();
    ReleaseCopyLease(replacement);
    if (!StillTheSeenFile(directory, replacement->leaf, replacement->seenTarget, &target) ||
        (held.inodesPersist &&
         (target.st_ino != held.status.st_ino || target.st_dev != held.status.st_dev))) {
      return EBUSY;
    }
    if (Injected(os::SystemCall::kRenameOverTarget) == 0 &&
        renameat(directory, temporary, directory, leaf) == 0) {
      return 0;
    }
    return errno;
  }
  struct stat swappedOut;
  const bool same = fstatat(directory, temporary, &swappedOut, AT_SYMLINK_NOFOLLOW) == 0 &&
                    swappedOut.st_dev == held.status.st_dev &&
                    swappedOut.st_ino == held.status.st_ino;
  if (same && HeldTargetUnchanged(held)) {
    // The replaced file now has the temporary name: it goes, and the lease with it.
    unlinkat(directory, temporary, 0);
    return 0;
  }
  // A save came in: it gets its name back, and the copy goes. The copy is removed (by the
  // caller, under the temporary name) only when the swap back brought the copy itself there.
  struct stat own;
  const bool ownKnown = fstat(copy, &own) == 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (afterExchange != nullptr) {
      afterExchange();
    }
    if (Exchange(directory, temporary, leaf) == 0) {
      struct stat back;
      if (ownKnown && fstatat(directory, temporary, &back, AT_SYMLINK_NOFOLLOW) == 0 &&
          back.st_dev == own.st_dev && back.st_ino == own.st_ino) {
        return EBUSY;
      }
      break;  // someone put another file at the target's name meanwhile: it is kept too
    }
  }
  KeepSwappedOut(directory, temporary, leaf);
  replacement->temporaryName.clear();
  return EBUSY;
}

// Puts the finished replacement in place of its target. `copy` is a handle on the file that
// stays open after the step. Returns 0 with the replacement's descriptor closed, or a POSIX
// error code with the target as it was.
int PutInPlace(Replacement* replacement, DeviceFacts* facts, int copy) {
  const int directory = replacement->directory;
  const char* leaf = replacement->leaf.c_str();
  int error = SetFinalPermissions(*replacement);
  if (error != 0) {
    return error;
  }
  // The copy is on the device, bytes, stamp, bits and owner, before its name is.
  error = FlushFile(replacement->fd, os::FlushPoint::kCopy);
  if (error != 0) {
    return error;
  }
  // A named file is closed before it takes its place, so that a write that fails only at the
  // close (a full network share) keeps the copy out of it. An unnamed one is the `copy` itself.
  int fd = replacement->fd;
  replacement->fd = -1;
  if (fd >= 0 && fd != copy && close(fd) != 0) {
    return errno;
  }
  LeaseCopy(copy, replacement);
  if (replacement->temporaryName.empty()) {
    if (replacement->mode == ReplaceMode::kAdd) {
      return LinkUnnamed(copy, directory, leaf, facts) == 0 ? 0 : errno;
    }
    // An update takes a temporary name first.
    for (;;) {
      std::string name = NewTemporaryName();
      if (LinkUnnamed(copy, directory, name.c_str(), facts) == 0) {
        replacement->temporaryName = name;
        break;
      }
      if (errno != EEXIST) {
        return errno;
      }
    }
  }
  if (replacement->mode == ReplaceMode::kAdd) {
    const char* temporary = replacement->temporaryName.c_str();
    bool left = false;
    if (RenameNoReplace(directory, temporary, leaf, &left) != 0) {
      if (errno != EBUSY) {
        return errno;
      }
      // A server that refuses to rename a file open anywhere (Samba through smbnetfs), while
      // the program holds the copy open for its lease: the lease is given up (its stamp is then
      // set again only where its size shows no write, as where no lease can be had), and the
      // name looked at once more, right before the rename.
      ReleaseCopyLease(replacement);
      if (RenameNoReplace(directory, temporary, leaf, &left) != 0) {
        return errno;
      }
    }
    if (!left) {
      replacement->temporaryName.clear();
    }
    return 0;
  }
  error = ReplaceTarget(replacement, copy);
  if (error == 0) {
    replacement->temporaryName.clear();
  }
  return error;
}

// CommitReplacement without its guard against a failed allocation.
int CommitReplacementOrThrow(int handle, const char* targetPath) {
  auto found = replacements.byHandle.find(handle);
  if (found == replacements.byHandle.end()) {
    return FailWith(kDosAccessDenied);
  }
  Replacement replacement = found->second;
  replacements.byHandle.erase(found);
  // The directory at the target path must still be the one the replacement was begun in:
  // one moved away meanwhile takes nothing with it.
  Location location;
  int error = 0;
  try {
    error = Locate(targetPath, &location);
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  struct stat directory;
  if (error == 0 && fstat(location.fd, &directory) != 0) {
    error = errno;
  }
  if (error == 0 &&
      (directory.st_dev != replacement.directoryDevice ||
       directory.st_ino != replacement.directoryInode || location.leaf != replacement.leaf)) {
    error = ENOENT;
  }
  const int copy = error == 0 ? HandleOnCopy(replacement) : -1;
  if (error == 0 && copy < 0) {
    error = errno;
  }
  if (error == 0) {
    RecordChange(replacement.directory);
    try {
      error = PutInPlace(&replacement, &FactsOf(replacement.device), copy);
    } catch (const std::bad_alloc&) {
      error = ENOMEM;
    }
  }
  if (error != 0) {
    if (copy >= 0 && copy != replacement.fd) {
      close(copy);  // not yet handed over by PutInPlace, or a handle of its own
    }
    Discard(replacement);
    return Fail(error);
  }
  // Whether the stamp survived the step into place is read back for every file, through the
  // file's own handle: what a file system did with one file says nothing of the next.
  if (afterStepIntoPlace != nullptr) {
    afterStepIntoPlace();
  }
  int result = 0;
  if (replacement.stampSet && !KeepStamp(copy, replacement.stampTime, replacement)) {
    result = 1;
  }
  ReleaseCopyLease(&replacement);
  // Where the step may reach the device before the file's own record, the file and then its
  // directory are flushed now, before the next file begins. The file is flushed while it still
  // has the name it was opened by: a FUSE driver that works by path cannot open it without.
  const bool flushStep = StepMayPrecedeTheFile(replacement.directory);
  const int flushable = flushStep ? HandleToFlush(copy) : -1;
  int flushError = 0;
  if (flushStep && flushable < 0) {
    flushError = errno;
  } else if (flushStep) {
    // On the kernel's FAT the rename made a new entry and removed the old one, perhaps in
    // another block of the directory, and the new entry gets the file's clusters only when the
    // file is written back. Flushing the file alone would put the new entry on the device
    // while the old one still names the same clusters there: two entries sharing them, which
    // a repair cuts short. A flush of the whole file system writes the file into its entry and
    // then every block of the directory together, before one flush of the device's cache.
    if (OnKernelFat(flushable)) {
      flushError = FlushFileSystem(flushable, os::FlushPoint::kCopyAfterStep);
    }
    if (flushError == 0) {
      flushError = FlushFile(flushable, os::FlushPoint::kCopyAfterStep);
    }
  }
  if (!replacement.temporaryName.empty()) {
    // The second name of a file put in place by a hard link.
    unlinkat(replacement.directory, replacement.temporaryName.c_str(), 0);
  }
  if (flushStep && flushError == 0) {
    flushError = FlushDirectoryAt(replacement.directory, ".", flushable,
                                  os::FlushPoint::kDirectoryAfterStep);
  }
  if (flushable >= 0 && flushable != copy) {
    close(flushable);
  }
  if (flushError != 0) {
    result = Fail(flushError);
  }
  close(copy);
  close(replacement.directory);
  return result;
}

}  // namespace

int BeginReplacement(const char* targetPath, int sourceHandle, ReplaceMode mode,
                     FileIdentity seenTarget) {
  try {
    return BeginReplacementOrThrow(targetPath, sourceHandle, mode, seenTarget);
  } catch (const std::bad_alloc&) {
    return FailWith(kDosNotEnoughMemory);
  }
}

int CommitReplacement(int handle, const char* targetPath) {
  try {
    return CommitReplacementOrThrow(handle, targetPath);
  } catch (const std::bad_alloc&) {
    return FailWith(kDosNotEnoughMemory);
  }
}

void AbandonReplacement(int handle) {
  auto found = replacements.byHandle.find(handle);
  if (found == replacements.byHandle.end()) {
    close(handle);
    return;
  }
  Discard(found->second);
  replacements.byHandle.erase(found);
}

}  // namespace platform
