// The file-system services on POSIX (Linux first): this system's own calls only; what every
// system shares is in file_system_shared.cc.
//
// Below the roots of a pair every call is made through a directory handle, relative to the
// root's handle and never through a symbolic link (openat2 with RESOLVE_NO_SYMLINKS, or a walk
// with O_NOFOLLOW where the kernel lacks it), so a link swapped in during a run leads nowhere.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>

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

// True for the answers of a file system that cannot hold permission bits or an owner.
bool IsUnsupported(int error) {
  return error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP || error == EPERM ||
         error == EINVAL;
}

// Whether the inode numbers of the file system that `fdOnDevice` (open on `device`) is on name
// their files for as long as they exist. A FUSE driver without numbers of its own (the FAT and
// exFAT drivers, sshfs) hands out node numbers that a later lookup of the same file may change.
bool InodesPersist(dev_t device, int fdOnDevice) {
  constexpr long kFuseMagic = 0x65735546;
  static std::map<dev_t, bool> known;
  static dev_t lastDevice = 0;
  static bool lastPersist = true;
  static bool anyKnown = false;
  if (anyKnown && device == lastDevice) {
    return lastPersist;
  }
  auto found = known.find(device);
  bool persist = true;
  if (found != known.end()) {
    persist = found->second;
  } else {
    struct statfs fileSystem;
    if (fstatfs(fdOnDevice, &fileSystem) == 0) {
      persist = static_cast<long>(fileSystem.f_type) != kFuseMagic;
      known[device] = persist;
    }
  }
  lastDevice = device;
  lastPersist = persist;
  anyKnown = true;
  return persist;
}

// The identity of the file whose status is `status`; `fdOnDevice` is open on its file system.
FileIdentity IdentityOf(const struct stat& status, int fdOnDevice) {
  const bool withInode = InodesPersist(status.st_dev, fdOnDevice);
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
  // Each field is mixed in with the finaliser of splitmix64, so that a change of any bit of
  // any field changes the whole value.
  std::uint64_t hash = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t field : fields) {
    hash ^= field + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2);
    hash ^= hash >> 30;
    hash *= 0xBF58476D1CE4E5B9ull;
    hash ^= hash >> 27;
    hash *= 0x94D049BB133111EBull;
    hash ^= hash >> 31;
  }
  return hash == 0 ? 1 : hash;
}

// --- Confinement -------------------------------------------------------------------------

// A root of the pair in hand, and the directory below it that the last call worked in.
struct Root {
  std::string path;
  int fd = -1;
  int openError = 0;            // why `fd` could not be opened
  dev_t device = 0;             // of `fd`
  std::string cachedDirectory;  // relative to the root; valid while cachedFd >= 0
  int cachedFd = -1;
  dev_t cachedDevice = 0;
};

Root roots[2];
bool rootsSet = false;

// Whether the kernel offers openat2; a property of the kernel, not of a file system.
bool openat2Missing = false;

void ForgetCached(Root* root) {
  if (root->cachedFd >= 0) {
    close(root->cachedFd);
  }
  root->cachedFd = -1;
  root->cachedDirectory.clear();
}

// The root whose path begins `path`, the longest if both do, with what follows it.
Root* RootOf(const char* path, const char** relative) {
  if (!rootsSet) {
    return nullptr;
  }
  Root* best = nullptr;
  std::size_t bestLength = 0;
  for (Root& root : roots) {
    if (root.path.empty() && root.fd < 0 && root.openError == 0) {
      continue;  // not in use
    }
    const std::size_t length = root.path.size();
    if (std::strncmp(path, root.path.c_str(), length) != 0) {
      continue;
    }
    // The root "" stands for "/", as a scan of it does.
    const bool endsInSeparator = length == 0 || root.path[length - 1] == '/';
    if (!endsInSeparator && path[length] != '/') {
      continue;
    }
    if (best == nullptr || length > bestLength) {
      best = &root;
      bestLength = length;
    }
  }
  if (best != nullptr) {
    const char* rest = path + bestLength;
    while (*rest == '/') {
      ++rest;
    }
    *relative = rest;
  }
  return best;
}

// Opens `relative` (a directory below the open directory `base`, "" for `base` itself) with
// `flags`, through no symbolic link and never above `base`. Returns a descriptor or -1 with
// errno set.
int OpenBeneath(int base, const std::string& relative, int flags) {
  flags |= O_DIRECTORY | O_CLOEXEC;
  if (relative.empty()) {
    return openat(base, ".", flags);
  }
#if defined(TANDREL_HAVE_OPENAT2) && defined(SYS_openat2)
  if (!openat2Missing) {
    struct open_how how;
    std::memset(&how, 0, sizeof(how));
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    for (;;) {
      long fd = syscall(SYS_openat2, base, relative.c_str(), &how, sizeof(how));
      if (fd >= 0) {
        return static_cast<int>(fd);
      }
      if (errno == EAGAIN || errno == EINTR) {
        continue;  // a rename elsewhere raced with the lookup
      }
      if (errno != ENOSYS) {
        return -1;
      }
      openat2Missing = true;
      break;
    }
  }
#endif
  // One component at a time, none of them followed if it is a link.
  int current = base;
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) {
      end = relative.size();
    }
    const std::string name = relative.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") {
      continue;
    }
    int next = -1;
    if (name == "..") {
      errno = EXDEV;
    } else {
      const bool last = start >= relative.size();
      next = openat(current, name.c_str(),
                    (last ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC) | O_NOFOLLOW);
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
  }
  if (current == base) {
    return openat(base, ".", flags);
  }
  return current;
}

// A directory to call *at functions on, and the last component of a path within it.
// Invariant: `fd` is closed by the destructor only when `owned`.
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

// Finds the directory that holds the last component of `path`. Below a root the directory
// is reached through no link, and is kept for the next call in the same directory. Returns 0
// or a POSIX error code.
int Locate(const char* path, Location* location) {
  const char* relative = nullptr;
  Root* root = RootOf(path, &relative);
  const char* slash = std::strrchr(root != nullptr ? relative : path, '/');
  if (root == nullptr) {
    // Outside both trees: the path is used as it is given.
    std::string directory = slash == nullptr ? "." : std::string(path, slash - path);
    if (directory.empty()) {
      directory = "/";
    }
    location->leaf = slash == nullptr ? path : slash + 1;
    location->fd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    location->owned = true;
    return location->fd < 0 ? errno : 0;
  }
  if (root->fd < 0) {
    return root->openError;
  }
  std::string directory =
      slash == nullptr ? std::string() : std::string(relative, slash - relative);
  location->leaf = slash == nullptr ? relative : slash + 1;
  if (location->leaf.empty() || location->leaf == "." || location->leaf == "..") {
    return EINVAL;
  }
  location->owned = false;
  location->deviceKnown = true;
  if (directory.empty()) {
    location->fd = root->fd;
    location->device = root->device;
    return 0;
  }
  if (root->cachedFd < 0 || root->cachedDirectory != directory) {
    int fd = OpenBeneath(root->fd, directory, O_PATH);
    if (fd < 0) {
      return errno;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
      int error = errno;
      close(fd);
      return error;
    }
    ForgetCached(root);
    root->cachedFd = fd;
    root->cachedDevice = status.st_dev;
    root->cachedDirectory = directory;
  }
  location->fd = root->cachedFd;
  location->device = root->cachedDevice;
  return 0;
}

// Opens the directory `directory` (a path, "" for the current one) for listing.
int OpenDirectoryToList(const std::string& directory) {
  const char* relative = nullptr;
  Root* root = RootOf(directory.c_str(), &relative);
  if (root == nullptr) {
    return open(directory.empty() ? "." : directory.c_str(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  }
  if (root->fd < 0) {
    errno = root->openError;
    return -1;
  }
  std::string below(relative);
  while (!below.empty() && below.back() == '/') {
    below.pop_back();
  }
  return OpenBeneath(root->fd, below, O_RDONLY);
}

// --- What each file system can do, learned as the run goes on -----------------------------

enum class Ability : unsigned char { kUnknown, kYes, kNo };

struct Abilities {
  Ability unnamedFiles = Ability::kUnknown;     // O_TMPFILE
  Ability linkHandle = Ability::kUnknown;       // linkat with AT_EMPTY_PATH
  Ability exclusiveRename = Ability::kUnknown;  // renameat2 with RENAME_NOREPLACE
  Ability hardLinks = Ability::kUnknown;
  Ability stampKeptInPlace = Ability::kUnknown;  // a stamp survives the step into place
};

// By device: a run whose source is on one file system and target on another learns each
// apart.
std::map<dev_t, Abilities> abilitiesByDevice;

Abilities& AbilitiesOf(dev_t device) { return abilitiesByDevice[device]; }

// Gives the unnamed file open as `fd` the name `name` in `directory`; fails when anything
// exists there. Returns 0 or -1 with errno set.
int LinkUnnamed(int fd, int directory, const char* name, Abilities* abilities) {
#if defined(AT_EMPTY_PATH)
  // Linking the handle itself spares the walk through /proc; kernels before 6.10 allow it to
  // privileged callers only.
  if (abilities->linkHandle != Ability::kNo) {
    if (linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0) {
      abilities->linkHandle = Ability::kYes;
      return 0;
    }
    if (errno != ENOENT && errno != EPERM && errno != EINVAL) {
      return -1;
    }
    abilities->linkHandle = Ability::kNo;
  }
#endif
  char procPath[64];
  std::snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, procPath, directory, name, AT_SYMLINK_FOLLOW) == 0) {
    return 0;
  }
  int error = errno;
  if (error == ENOENT || error == EPERM || error == EACCES) {
    // Neither way works here: later copies to this file system start from a named file.
    abilities->unnamedFiles = Ability::kNo;
  }
  errno = error;
  return -1;
}

// Moves `from` to `to` within `directory` unless something exists at `to`. Returns 0 or -1
// with errno set.
int RenameNoReplace(int directory, const char* from, const char* to, Abilities* abilities) {
#if defined(__linux__) && defined(SYS_renameat2)
  if (abilities->exclusiveRename != Ability::kNo) {
    constexpr unsigned kRenameNoReplace = 1;
    if (syscall(SYS_renameat2, directory, from, directory, to, kRenameNoReplace) == 0) {
      abilities->exclusiveRename = Ability::kYes;
      return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return -1;
    }
    abilities->exclusiveRename = Ability::kNo;
  }
#endif
  // Without an exclusive rename a hard link fails as well when the name is taken.
  if (abilities->hardLinks != Ability::kNo) {
    if (linkat(directory, from, directory, to, 0) == 0) {
      abilities->hardLinks = Ability::kYes;
      unlinkat(directory, from, 0);
      return 0;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS &&
        errno != EMLINK) {
      return -1;
    }
    abilities->hardLinks = Ability::kNo;
  }
  // Neither is offered (FAT, for one): look first, then rename.
  struct stat status;
  if (fstatat(directory, to, &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    errno = EEXIST;
    return -1;
  }
  return renameat(directory, from, directory, to);
}

// The status of the source opened last, as it was before its first byte was read: its stamp
// and identity, and the bits of a file added from it, all come from this one look.
struct OpenedSource {
  int fd = -1;
  struct stat status;
};
OpenedSource openedSource;

// The status of `handle` as it was opened, while nothing has been read from it yet.
const struct stat* StatusAsOpened(int handle) {
  return handle >= 0 && handle == openedSource.fd ? &openedSource.status : nullptr;
}

// --- Replacements --------------------------------------------------------------------------

// A replacement file in progress. Invariant: `fd` and `directory` are open descriptors that
// belong to it; `temporaryName` is empty while the file has no name (O_TMPFILE).
struct Replacement {
  int fd = -1;
  int directory = -1;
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
  FileStamp stamp = {0, 0};
};

// By handle.
std::map<int, Replacement> replacements;

// Closes a replacement that will not take its target's place and removes its file.
void Discard(const Replacement& replacement) {
  if (replacement.fd >= 0) {
    close(replacement.fd);
  }
  if (!replacement.temporaryName.empty()) {
    unlinkat(replacement.directory, replacement.temporaryName.c_str(), 0);
  }
  close(replacement.directory);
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

// True when the entry `leaf` in `directory` is still the ordinary, owner-writable file whose
// identity is `seen` (0: any such file). Sets errno when it is not.
bool StillTheSeenFile(int directory, const std::string& leaf, FileIdentity seen,
                      struct stat* status) {
  if (fstatat(directory, leaf.c_str(), status, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (!S_ISREG(status->st_mode) || (status->st_mode & S_IWUSR) == 0 ||
      (seen != 0 && IdentityOf(*status, directory) != seen)) {
    errno = EACCES;
    return false;
  }
  return true;
}

// Sets the modification time of `leaf` in `directory` to `stamp` again where the file system
// lost it when the file took its place. Returns false when it cannot be kept.
bool KeepStamp(int directory, const std::string& leaf, const FileStamp& stamp, bool* setAgain) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat status;
    if (fstatat(directory, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
    FileStamp kept = StampFromTime(status.st_mtime);
    if (kept.date == stamp.date && kept.time == stamp.time) {
      return true;
    }
    if (attempt == 1) {
      return false;
    }
    // The access time is given as it is, not left out: some FUSE drivers (FAT, exFAT) drop a
    // change that leaves it out, and say it was made.
    struct timespec times[2];
    times[0] = status.st_atim;
    times[1].tv_sec = static_cast<time_t>(TimeFromStamp(stamp));
    times[1].tv_nsec = 0;
    *setAgain = true;
    if (utimensat(directory, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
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
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos || line.compare(second, number.size(), number) != 0) {
      continue;
    }
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) {
      continue;
    }
    const std::size_t typeEnd = line.find(' ', dash + 3);
    const std::string mountType = line.substr(dash + 3, typeEnd - (dash + 3));
    for (std::size_t i = 0; i < count; ++i) {
      if (mountType == types[i]) {
        return true;
      }
    }
    return false;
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
  DIR* handle = fdopendir(fd);
  if (handle == nullptr) {
    int error = errno;
    close(fd);
    Fail(error);
    return GetLastDosError();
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
      const char* name = item->d_name;
      std::size_t length = std::strlen(name);
      if (length >= kFindNameSize) {
        continue;
      }
      struct stat status;
      if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
          continue;  // removed since it was listed
        }
        error = errno;
        break;
      }
      unsigned char attribute = 0;
      std::uint32_t size = 0;
      if (S_ISDIR(status.st_mode)) {
        attribute = kAttrDirectory;
      } else if (S_ISREG(status.st_mode)) {
        unsigned long processId = 0;
        if (IsTemporaryName(name, &processId)) {
          // A replacement that never took its target's place. Once its run has ended it is
          // of no use to anyone; while that run goes on it is left to it.
          if (processId != os::ProcessId() && !ProcessMayBeRunning(processId)) {
            unlinkat(fd, name, 0);
          }
          continue;
        }
        attribute = (status.st_mode & S_IWUSR) != 0 ? 0 : kAttrReadOnly;
        size = status.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : std::uint32_t(status.st_size);
      } else {
        continue;  // links, devices, pipes and sockets are not synchronised
      }
      listing->Add(name, length, attribute, StampFromTime(status.st_mtime), size,
                   IdentityOf(status, fd));
    }
  } catch (...) {
    closedir(handle);
    throw;
  }
  closedir(handle);
  if (error != 0) {
    Fail(error);
    return GetLastDosError();
  }
  return 0;
}

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

void UseComponentWalk(bool walk) { openat2Missing = walk; }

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
  const char* given[2] = {firstRoot, secondRoot};
  for (int i = 0; i < 2; ++i) {
    if (given[i] == nullptr) {
      continue;
    }
    Root& root = roots[i];
    root.path = given[i];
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
    }
    if (root.fd < 0 && root.openError == 0) {
      root.openError = ENOENT;
    }
  }
  rootsSet = true;
}

void EndConfinement() {
  for (Root& root : roots) {
    ForgetCached(&root);
    if (root.fd >= 0) {
      close(root.fd);
    }
    root = Root();
  }
  rootsSet = false;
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
  return 0;
}

int OpenRegularNoFollow(const char* path) {
  Location location;
  int error = Locate(path, &location);
  if (error != 0) {
    return Fail(error);
  }
  int fd = openat(location.fd, location.leaf.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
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
  openedSource.fd = fd;
  openedSource.status = status;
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
  if (handle == openedSource.fd) {
    openedSource.fd = -1;  // what is read may change what a look would find
  }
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
  if (handle == openedSource.fd) {
    openedSource.fd = -1;
  }
  if (close(handle) != 0) {
    return Fail(errno);
  }
  return 0;
}

// The status of `handle`: the one look at its open while nothing has been read, else a new
// one. Returns 0 or -1.
static int StatusOf(int handle, struct stat* status) {
  const struct stat* opened = StatusAsOpened(handle);
  if (opened != nullptr) {
    *status = *opened;
    return 0;
  }
  return fstat(handle, status) == 0 ? 0 : Fail(errno);
}

int GetFileIdentity(int handle, FileIdentity* identity) {
  struct stat status;
  if (StatusOf(handle, &status) != 0) {
    return -1;
  }
  *identity = IdentityOf(status, handle);
  return 0;
}

int GetFileStamp(int handle, FileStamp* stamp) {
  struct stat status;
  if (StatusOf(handle, &status) != 0) {
    return -1;
  }
  *stamp = StampFromTime(status.st_mtime);
  return 0;
}

int SetFileStamp(int handle, const FileStamp& stamp) {
  if (handle == openedSource.fd) {
    openedSource.fd = -1;
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(TimeFromStamp(stamp));
  times[1].tv_nsec = 0;
  if (futimens(handle, times) != 0) {
    return Fail(errno);
  }
  auto found = replacements.find(handle);
  if (found != replacements.end()) {
    found->second.stampSet = true;
    found->second.stamp = stamp;
  }
  return 0;
}

int BeginReplacement(const char* targetPath, int sourceHandle, ReplaceMode mode,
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
  if (mode == ReplaceMode::kUpdate) {
    // Only the file the scan saw is replaced, whoever runs the program: not one saved since,
    // not one made read-only, and not one that has gone.
    if (!StillTheSeenFile(location.fd, location.leaf, seenTarget, &target)) {
      return Fail(errno);
    }
    replacement.device = target.st_dev;
    struct stat source;
    const struct stat* opened = StatusAsOpened(sourceHandle);
    if (opened == nullptr) {
      if (fstat(sourceHandle, &source) != 0) {
        return Fail(errno);
      }
      opened = &source;
    }
    DecideUpdatePermissions(*opened, target, KeepsPermissionBits(sourceHandle, opened->st_dev),
                            &replacement);
  } else {
    struct stat source;
    const struct stat* opened = StatusAsOpened(sourceHandle);
    if (opened == nullptr && fstat(sourceHandle, &source) != 0) {
      return Fail(errno);
    }
    if (!location.deviceKnown) {
      struct stat directory;
      if (fstat(location.fd, &directory) != 0) {
        return Fail(errno);
      }
      location.device = directory.st_dev;
    }
    replacement.device = location.device;
    replacement.finalPermissions =
        ((opened != nullptr ? *opened : source).st_mode & 0777) | S_IWUSR;
  }
  replacement.directory = fcntl(location.fd, F_DUPFD_CLOEXEC, 3);
  if (replacement.directory < 0) {
    return Fail(errno);
  }
  Abilities& abilities = AbilitiesOf(replacement.device);
  int fd = -1;
#if defined(O_TMPFILE)
  // An unnamed file vanishes by itself if the run is stopped before it takes its place.
  if (abilities.unnamedFiles != Ability::kNo) {
    // No one can reach an unnamed file, so an added one is made with its final bits at once
    // (the umask applies); an update's bits come after the bytes.
    const mode_t bits =
        mode == ReplaceMode::kAdd ? replacement.finalPermissions : S_IRUSR | S_IWUSR;
    fd = openat(replacement.directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, bits);
    if (fd >= 0) {
      abilities.unnamedFiles = Ability::kYes;
      replacement.permissionsSet = mode == ReplaceMode::kAdd;
    } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS) {
      abilities.unnamedFiles = Ability::kNo;
    } else {
      error = errno;
      close(replacement.directory);
      return Fail(error);
    }
  }
#endif
  if (fd < 0) {
    fd = CreateNamedTemporary(replacement.directory, &replacement.temporaryName);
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
    replacements[fd] = replacement;
  } catch (const std::bad_alloc&) {
    Discard(replacement);
    return FailWith(kDosNotEnoughMemory);
  }
  return fd;
}

// Puts the finished replacement in place of its target. Returns 0 with its descriptor closed,
// or a POSIX error code with the target as it was.
static int PutInPlace(Replacement* replacement, Abilities* abilities) {
  const int directory = replacement->directory;
  const char* leaf = replacement->leaf.c_str();
  int error = SetFinalPermissions(*replacement);
  if (error != 0) {
    return error;
  }
  if (replacement->temporaryName.empty()) {
    if (replacement->mode == ReplaceMode::kAdd) {
      if (LinkUnnamed(replacement->fd, directory, leaf, abilities) == 0) {
        close(replacement->fd);
        replacement->fd = -1;
        return 0;
      }
      if (errno == EEXIST) {
        return EEXIST;
      }
    }
    // An update, or an add where the handle could not take the name itself: a temporary
    // name first.
    for (;;) {
      std::string name = NewTemporaryName();
      if (LinkUnnamed(replacement->fd, directory, name.c_str(), abilities) == 0) {
        replacement->temporaryName = name;
        break;
      }
      if (errno != EEXIST) {
        return errno;
      }
    }
  }
  int fd = replacement->fd;
  replacement->fd = -1;
  if (close(fd) != 0) {
    return errno;
  }
  const char* temporary = replacement->temporaryName.c_str();
  if (replacement->mode == ReplaceMode::kAdd) {
    return RenameNoReplace(directory, temporary, leaf, abilities) == 0 ? 0 : errno;
  }
  // The last look at the target comes right before the rename: an edit saved during the copy
  // is kept, and the copy is dropped.
  struct stat target;
  if (!StillTheSeenFile(directory, replacement->leaf, replacement->seenTarget, &target) ||
      renameat(directory, temporary, directory, leaf) != 0) {
    return errno;
  }
  return 0;
}

int CommitReplacement(int handle, const char* /*targetPath*/) {
  auto found = replacements.find(handle);
  if (found == replacements.end()) {
    return FailWith(kDosAccessDenied);
  }
  Replacement replacement = found->second;
  replacements.erase(found);
  Abilities& abilities = AbilitiesOf(replacement.device);
  int error = PutInPlace(&replacement, &abilities);
  if (error != 0) {
    Discard(replacement);
    return Fail(error);
  }
  // Some FUSE drivers (FAT, exFAT) drop a stamp set on the open file and say it was set: it is
  // checked once the file is in place, and set once more. What a file system does here is
  // learned once for its device.
  int result = 0;
  if (replacement.stampSet && abilities.stampKeptInPlace != Ability::kYes) {
    bool setAgain = false;
    if (!KeepStamp(replacement.directory, replacement.leaf, replacement.stamp, &setAgain)) {
      result = 1;
    }
    if (abilities.stampKeptInPlace == Ability::kUnknown) {
      abilities.stampKeptInPlace = result == 0 && !setAgain ? Ability::kYes : Ability::kNo;
    }
  }
  close(replacement.directory);
  return result;
}

void AbandonReplacement(int handle) {
  auto found = replacements.find(handle);
  if (found == replacements.end()) {
    close(handle);
    return;
  }
  Discard(found->second);
  replacements.erase(found);
}

}  // namespace platform
