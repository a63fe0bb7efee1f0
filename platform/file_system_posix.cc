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

// --- What each device can do, learned as the run goes on ------------------------------------

enum class Ability : unsigned char { kUnknown, kYes, kNo };

// What is known of one file system. A run whose source is on one file system and target on
// another learns each apart; nothing learned of one device is taken for another.
struct DeviceFacts {
  Ability inodesPersist = Ability::kUnknown;    // an inode number names its file while it lives
  Ability unnamedFiles = Ability::kUnknown;     // O_TMPFILE, and a way to name such a file
  Ability linkHandle = Ability::kUnknown;       // linkat with AT_EMPTY_PATH
  Ability exclusiveRename = Ability::kUnknown;  // renameat2 with RENAME_NOREPLACE
  Ability exchange = Ability::kUnknown;         // renameat2 with RENAME_EXCHANGE
  Ability hardLinks = Ability::kUnknown;
  Ability leases = Ability::kUnknown;  // F_SETLEASE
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
    if (errno != EEXIST) {
      facts->unnamedFiles = Ability::kNo;
      break;
    }
  }
  close(fd);
#else
  (void)directory;
  facts->unnamedFiles = Ability::kNo;
#endif
}

// Moves `from` to `to` within `directory` unless something exists at `to`. Where this is done
// with a hard link, `from` is left for the caller to remove (`fromLeft`): a FUSE driver that
// works by path loses a handle opened through a name once that name is removed. Returns 0 or
// -1 with errno set.
int RenameNoReplace(int directory, const char* from, const char* to, DeviceFacts* facts,
                    bool* fromLeft) {
  *fromLeft = false;
#if defined(__linux__) && defined(SYS_renameat2)
  if (facts->exclusiveRename != Ability::kNo) {
    constexpr unsigned kRenameNoReplace = 1;
    if (syscall(SYS_renameat2, directory, from, directory, to, kRenameNoReplace) == 0) {
      facts->exclusiveRename = Ability::kYes;
      return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return -1;
    }
    facts->exclusiveRename = Ability::kNo;
  }
#endif
  // Without an exclusive rename a hard link fails as well when the name is taken.
  if (facts->hardLinks != Ability::kNo) {
    if (linkat(directory, from, directory, to, 0) == 0) {
      facts->hardLinks = Ability::kYes;
      *fromLeft = true;  // for the caller to remove
      return 0;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS &&
        errno != EMLINK) {
      return -1;
    }
    facts->hardLinks = Ability::kNo;
  }
  // Neither is offered (FAT, for one): look first, then rename.
  struct stat status;
  if (fstatat(directory, to, &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    errno = EEXIST;
    return -1;
  }
  return renameat(directory, from, directory, to);
}

// Swaps the entries `from` and `to` of `directory`. Returns 0; 1 where the file system does
// not offer it (then nothing was done); -1 with errno set.
int Exchange(int directory, const char* from, const char* to, DeviceFacts* facts) {
#if defined(__linux__) && defined(SYS_renameat2)
  if (facts->exchange != Ability::kNo) {
    constexpr unsigned kRenameExchange = 2;
    if (syscall(SYS_renameat2, directory, from, directory, to, kRenameExchange) == 0) {
      facts->exchange = Ability::kYes;
      return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return -1;
    }
    facts->exchange = Ability::kNo;
  }
#else
  (void)directory;
  (void)from;
  (void)to;
  (void)facts;
#endif
  return 1;
}

// Run by an update's commit between its last look at the target and the step into place.
void (*beforeStepIntoPlace)() = nullptr;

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
  FileStamp stamp = {0, 0};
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
  if (fstatat(directory, leaf.c_str(), status, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  return IsTheSeenFile(*status, directory, leaf.c_str(), seen);
}

// The handle through which the stamp of the replacement file is read back once it is in
// place: opened through the file itself, never by a name that someone else could have
// changed. An unnamed file is only offered by local file systems, where closing a file
// commits nothing: its own descriptor is kept open across the step. A named one may be on a
// FUSE file system whose driver acts when the file is closed: an O_PATH handle involves no
// driver, so the replacement's descriptor is closed, and the driver done with it, before the
// step into place. Returns a descriptor or -1.
int HandleOnCopy(const Replacement& replacement) {
  if (replacement.temporaryName.empty()) {
    return replacement.fd;
  }
  char procPath[64];
  std::snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", replacement.fd);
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
// it again. Returns true when the file carries `stamp`.
bool KeepStamp(int handle, const FileStamp& stamp) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat status;
    if (fstat(handle, &status) != 0) {
      return false;
    }
    // The time set is an even second: a file that carries the time of its copy, made within
    // the same two seconds, gives the same stamp but not the same time.
    if (status.st_mtim.tv_sec == static_cast<time_t>(TimeFromStamp(stamp)) &&
        status.st_mtim.tv_nsec == 0) {
      return true;
    }
    // The access time is given as it is, not left out: some FUSE drivers (FAT, exFAT) drop a
    // change that leaves it out, and say it was made.
    if (attempt == 1 ||
        SetTimes(handle, status.st_atim, static_cast<time_t>(TimeFromStamp(stamp))) != 0) {
      return false;
    }
  }
  return false;
}

// Gives the finished replacement its owner and permission bits where the file system can
// hold them. A write by an ordinary user clears the set-ID bits, so this comes after the
// bytes. Returns 0 or a POSIX error code.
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
  if (fchmod(replacement.fd, replacement.finalPermissions) != 0 && !IsUnsupported(errno)) {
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
                   IdentityOf(status, fd, name));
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

void RefuseNamingUnnamedFiles(bool refuse) {
  namingRefused = refuse;
  devices = Devices();
}

void SetBeforeStepIntoPlace(void (*hook)()) { beforeStepIntoPlace = hook; }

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
  EndReplacements();
  for (Root& root : roots) {
    ForgetCached(&root);
    if (root.fd >= 0) {
      close(root.fd);
    }
    root = Root();
  }
  rootsSet = false;
}

int MakeDirectory(const char* path) {
  Location location;
  int error = Locate(path, &location);
  if (error != 0) {
    return Fail(error);
  }
  if (mkdirat(location.fd, location.leaf.c_str(), 0777) != 0) {
    return Fail(errno);
  }
  return 0;
}

int OpenRegularNoFollow(const char* path) {
  Location location;
  int error = 0;
  try {
    error = Locate(path, &location);
  } catch (const std::bad_alloc&) {
    return FailWith(kDosNotEnoughMemory);
  }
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
  if (fstat(handle, &status) != 0) {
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
  if (fstat(handle, &status) != 0) {
    return Fail(errno);
  }
  *stamp = StampFromTime(status.st_mtime);
  return 0;
}

int SetFileStamp(int handle, const FileStamp& stamp) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(TimeFromStamp(stamp));
  times[1].tv_nsec = 0;
  if (futimens(handle, times) != 0) {
    return Fail(errno);
  }
  auto found = replacements.byHandle.find(handle);
  if (found != replacements.byHandle.end()) {
    found->second.stampSet = true;
    found->second.stamp = stamp;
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
  if (mode == ReplaceMode::kUpdate) {
    // Only the file the scan saw is replaced, whoever runs the program: not one saved since,
    // not one made read-only, and not one that has gone.
    if (!StillTheSeenFile(location.fd, location.leaf, seenTarget, &target)) {
      return Fail(errno);
    }
    replacement.device = target.st_dev;
    replacement.finalPermissions = target.st_mode & 07777;
    if (geteuid() == 0) {
      replacement.setOwner = true;
      replacement.owner = target.st_uid;
      replacement.group = target.st_gid;
    }
  } else {
    struct stat source;
    if (fstat(sourceHandle, &source) != 0) {
      return Fail(errno);
    }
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
  replacement.directory = fcntl(location.fd, F_DUPFD_CLOEXEC, 3);
  if (replacement.directory < 0) {
    return Fail(errno);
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

// Learns whether the file system of the copy `copy` (a handle on it) grants write leases. A
// network file system may refuse one for reasons of its server's, which would read as someone
// else holding the target open; the copy is open nowhere else, so a lease on it is refused
// only by the file system. Where the copy cannot be opened for reading, nothing is learned.
void ProbeLeases(int copy, DeviceFacts* facts) {
  IgnoreLeaseBreakSignal();
  // The replacement's own descriptor takes the lease itself (and gives it up at once); an
  // O_PATH handle takes none, and the file is opened again through it.
  int own = -1;
  int result = fcntl(copy, F_SETLEASE, F_WRLCK);
  if (result == 0) {
    fcntl(copy, F_SETLEASE, F_UNLCK);
  } else if (errno == EBADF) {
    char procPath[64];
    std::snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", copy);
    own = open(procPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own < 0) {
      return;
    }
    result = fcntl(own, F_SETLEASE, F_WRLCK);
  }
  const int error = errno;
  if (own >= 0) {
    close(own);
  }
  if (result == 0) {
    facts->leases = Ability::kYes;
  } else if (error != EACCES && error != EPERM) {
    facts->leases = Ability::kNo;
  }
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
  ~HeldTarget() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

// The last look at an update's target: it must still be the file the scan saw, and no one
// else may have it open. Where the file system offers leases, a write lease is taken on it,
// so that anyone who opens it from now on waits, and is seen (the lease is breaking). Without
// the right to a lease (an ordinary user updating another's file), on a file its owner cannot
// read, or where the file system grants none (ProbeLeases), the look alone is made. Returns 0 or a
// POSIX error code.
int HoldTarget(const Replacement& replacement, DeviceFacts* facts, HeldTarget* held) {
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
  if (fstat(held->fd, &held->status) != 0) {
    return errno;
  }
  if (!IsTheSeenFile(held->status, held->fd, nullptr, replacement.seenTarget)) {
    return errno;
  }
  held->inodesPersist = InodesPersist(held->status, held->fd, nullptr);
  if (facts->leases == Ability::kYes && !held->pathOnly) {
    IgnoreLeaseBreakSignal();
    if (fcntl(held->fd, F_SETLEASE, F_WRLCK) == 0) {
      held->leased = true;
    } else if (errno == EAGAIN || errno == EBUSY) {
      return EBUSY;  // open elsewhere: an in-place write may be under way
    } else if (errno != EACCES && errno != EPERM) {
      return errno;
    }
  }
  // What was looked at through the handle is still at the path.
  struct stat named;
  if (fstatat(replacement.directory, leaf, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno;
  }
  if (!IsTheSeenFile(named, replacement.directory, leaf, replacement.seenTarget) ||
      (held->inodesPersist &&
       (named.st_dev != held->status.st_dev || named.st_ino != held->status.st_ino))) {
    return EACCES;
  }
  return 0;
}

// True while no one has opened the held target since its lease was taken, and nothing was
// written to it since the last look.
bool HeldTargetUnchanged(const HeldTarget& held) {
  if (held.leased && fcntl(held.fd, F_GETLEASE) != F_WRLCK) {
    return false;
  }
  // Its change time moves with the step into place, so size and modification time tell.
  struct stat now;
  return fstat(held.fd, &now) == 0 && now.st_size == held.status.st_size &&
         now.st_mtim.tv_sec == held.status.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == held.status.st_mtim.tv_nsec;
}

// Puts an update's copy, named `temporary`, in place of its target. Where the file system can
// exchange two names, the copy and the target swap names and what was swapped out is looked
// at: if it is not the file looked at last, or someone opened or wrote that file meanwhile, the
// names are swapped back, so the save stays in place and the copy is dropped. Elsewhere (and
// where inode numbers do not persist, so that what was swapped out cannot be known again) the
// last look is followed by a rename. Returns 0 or a POSIX error code.
int ReplaceTarget(Replacement* replacement, DeviceFacts* facts, int copy) {
  const int directory = replacement->directory;
  const char* temporary = replacement->temporaryName.c_str();
  const char* leaf = replacement->leaf.c_str();
  if (facts->leases == Ability::kUnknown) {
    ProbeLeases(copy, facts);
  }
  HeldTarget held;
  int error = HoldTarget(*replacement, facts, &held);
  if (error != 0) {
    return error;
  }
  const bool canExchange = held.inodesPersist && facts->exchange != Ability::kNo;
  if (canExchange && beforeStepIntoPlace != nullptr) {
    beforeStepIntoPlace();
  }
  const int exchanged = canExchange ? Exchange(directory, temporary, leaf, facts) : 1;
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
    if (beforeStepIntoPlace != nullptr) {
      beforeStepIntoPlace();
    }
    return renameat(directory, temporary, directory, leaf) == 0 ? 0 : errno;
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
  // A save came in: it gets its name back, and the copy goes. Should the swap back fail, the
  // temporary name is left as it is rather than removed with what it may hold.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (Exchange(directory, temporary, leaf, facts) == 0) {
      return EBUSY;
    }
  }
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
  // A named file is closed before it takes its place, so that a write that fails only at the
  // close (a full network share) keeps the copy out of it. An unnamed one is the `copy` itself.
  int fd = replacement->fd;
  replacement->fd = -1;
  if (fd >= 0 && fd != copy && close(fd) != 0) {
    return errno;
  }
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
    if (RenameNoReplace(directory, temporary, leaf, facts, &left) != 0) {
      return errno;
    }
    if (!left) {
      replacement->temporaryName.clear();
    }
    return 0;
  }
  error = ReplaceTarget(replacement, facts, copy);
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
  int result = 0;
  if (replacement.stampSet && !KeepStamp(copy, replacement.stamp)) {
    result = 1;
  }
  if (!replacement.temporaryName.empty()) {
    // The second name of a file put in place by a hard link.
    unlinkat(replacement.directory, replacement.temporaryName.c_str(), 0);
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
