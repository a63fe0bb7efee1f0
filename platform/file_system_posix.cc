// The file-system services on POSIX (Linux first).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "platform/directory_listing.h"
#include "platform/file_system.h"
#include "platform/stamp.h"

#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace {

int lastDosError = 0;

// Records the DOS error code that stands for `posixError` and returns -1.
int Fail(int posixError) {
  switch (posixError) {
    case ENOENT:
      lastDosError = kDosFileNotFound;
      break;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      lastDosError = kDosPathNotFound;
      break;
    case EACCES:
    case EPERM:
    case EEXIST:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
      lastDosError = kDosAccessDenied;
      break;
    case ENOMEM:
      lastDosError = kDosNotEnoughMemory;
      break;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
      lastDosError = kDosWriteFault;
      break;
    default:
      lastDosError = kDosGeneralFailure;
      break;
  }
  return -1;
}

int FailWith(int dosError) {
  lastDosError = dosError;
  return -1;
}

// Lists the directory open as `directory` into `listing`. Returns 0 or a POSIX error code.
int ListDirectory(DIR* directory, DirectoryListing* listing) {
  int directoryFd = dirfd(directory);
  for (;;) {
    errno = 0;
    struct dirent* item = readdir(directory);
    if (item == nullptr) {
      return errno;
    }
    const char* name = item->d_name;
    std::size_t length = std::strlen(name);
    if (length >= kFindNameSize) {
      continue;
    }
    struct stat status;
    if (fstatat(directoryFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        continue;  // removed since it was listed
      }
      return errno;
    }
    unsigned char attribute = 0;
    std::uint32_t size = 0;
    if (S_ISDIR(status.st_mode)) {
      attribute = kAttrDirectory;
    } else if (S_ISREG(status.st_mode)) {
      if (IsTemporaryName(name)) {
        // Left over from a run that was stopped while replacing a file; it never became the
        // file it was to replace, so removing it loses nothing.
        unlinkat(directoryFd, name, 0);
        continue;
      }
      attribute = (status.st_mode & S_IWUSR) != 0 ? 0 : kAttrReadOnly;
      size = status.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : std::uint32_t(status.st_size);
    } else {
      continue;  // links, devices, pipes and sockets are not synchronised
    }
    listing->Add(name, length, attribute, StampFromTime(status.st_mtime), size);
  }
}

// Replacement files in progress, by handle: the temporary file's path, empty when the file
// has no name yet, and how it is to take the target's place.
struct Replacement {
  std::string temporaryPath;
  std::string directory;
  platform::ReplaceMode mode;
  mode_t keptPermissions;  // the existing target's bits, for an update
};
std::map<int, Replacement> replacements;

// Set once an unnamed temporary file could not be given a name on this system.
bool unnamedFilesUnlinkable = false;

std::string DirectoryOf(const char* path) {
  const char* separator = std::strrchr(path, '/');
  if (separator == nullptr) {
    return ".";
  }
  if (separator == path) {
    return "/";
  }
  return std::string(path, separator - path);
}

std::string NewTemporaryPath(const std::string& directory) {
  static unsigned long counter = 0;
  char name[64];
  std::snprintf(name, sizeof(name), "%s%ld-%lu", kTemporaryPrefix, static_cast<long>(getpid()),
                ++counter);
  std::string path = directory;
  if (path.back() != '/') {
    path.push_back('/');
  }
  return path + name;
}

// Gives the unnamed file open as `fd` the name `path`; fails when anything exists there.
int LinkUnnamed(int fd, const char* path) {
#if defined(AT_EMPTY_PATH)
  // Linking the handle itself spares the walk through /proc. Kernels before 6.10 allow it
  // only to privileged callers; where it is refused and the /proc link works, only that one
  // is used from then on.
  static bool emptyPathRefused = false;
  if (!emptyPathRefused) {
    if (linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) {
      return 0;
    }
    if (errno != ENOENT && errno != EPERM && errno != EINVAL) {
      return -1;
    }
  }
#endif
  char procPath[64];
  std::snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", fd);
  int result = linkat(AT_FDCWD, procPath, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
#if defined(AT_EMPTY_PATH)
  if (result == 0) {
    emptyPathRefused = true;
  }
#endif
  return result;
}

// Moves `from` to `to` unless something exists at `to`. Returns 0 or -1 with errno set.
int RenameNoReplace(const char* from, const char* to) {
#if defined(__linux__) && defined(SYS_renameat2)
  constexpr unsigned kRenameNoReplace = 1;
  if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, kRenameNoReplace) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return -1;
  }
#endif
  // A file system without an exclusive rename: a hard link fails as well when the name is
  // taken.
  if (link(from, to) == 0) {
    unlink(from);
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS) {
    return -1;
  }
  // Neither is offered (FAT, for one): look first, then rename.
  struct stat status;
  if (lstat(to, &status) == 0 || errno != ENOENT) {
    errno = EEXIST;
    return -1;
  }
  return rename(from, to);
}

}  // namespace

int platform::GetLastDosError() { return lastDosError; }

void platform::StartPlatform(int* /*argc*/, char*** /*argv*/) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != fd && opened >= 0) {
        close(opened);
      }
    }
  }
}

int platform::FindFirst(const char* pattern, FindRecord* record, unsigned char /*attributeMask*/) {
  ClearListing(record);
  // The pattern is a directory path, a separator and "*.*": list that directory.
  std::string directory(pattern);
  std::size_t separator = directory.rfind('/');
  directory.erase(separator == std::string::npos ? 0 : separator + 1);
  if (directory.empty()) {
    directory = ".";
  }
  DIR* handle = opendir(directory.c_str());
  if (handle == nullptr) {
    return Fail(errno);
  }
  auto* listing = new (std::nothrow) DirectoryListing;
  if (listing == nullptr) {
    closedir(handle);
    return FailWith(kDosNotEnoughMemory);
  }
  int error = 0;
  try {
    error = ListDirectory(handle, listing);
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  closedir(handle);
  if (error != 0) {
    delete listing;
    return Fail(error);
  }
  if (listing->Empty()) {
    delete listing;
    return FailWith(kDosNoMoreFiles);
  }
  StartListing(listing, record);
  return 0;
}

int platform::FindNext(FindRecord* record) {
  if (!NextListed(record)) {
    return FailWith(kDosNoMoreFiles);
  }
  return 0;
}

void platform::FindClose(FindRecord* record) { CloseListing(record); }

int platform::MakeDirectory(const char* path) {
  if (mkdir(path, 0777) != 0) {
    return Fail(errno);
  }
  return 0;
}

int platform::OpenRegularNoFollow(const char* path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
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

int platform::OpenFollowingLinks(const char* path) {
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

long platform::ReadFile(int handle, void* buffer, std::size_t count) {
  for (;;) {
    ssize_t got = read(handle, buffer, count);
    if (got >= 0) {
      return static_cast<long>(got);
    }
    if (errno != EINTR) {
      Fail(errno);
      lastDosError = kDosReadFault;
      return -1;
    }
  }
}

long platform::WriteFile(int handle, const void* buffer, std::size_t count) {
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

int platform::CloseFile(int handle) {
  if (close(handle) != 0) {
    return Fail(errno);
  }
  return 0;
}

int platform::GetFileStamp(int handle, FileStamp* stamp) {
  struct stat status;
  if (fstat(handle, &status) != 0) {
    return Fail(errno);
  }
  *stamp = StampFromTime(status.st_mtime);
  return 0;
}

int platform::SetFileStamp(int handle, const FileStamp& stamp) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(TimeFromStamp(stamp));
  times[1].tv_nsec = 0;
  if (futimens(handle, times) != 0) {
    return Fail(errno);
  }
  return 0;
}

int platform::BeginReplacement(const char* targetPath, int sourceHandle, platform::ReplaceMode mode) {
  struct stat target;
  bool targetExists = false;
  if (mode == platform::ReplaceMode::kUpdate) {
    if (lstat(targetPath, &target) == 0) {
      // Only an ordinary file that its owner may write is replaced, whoever runs the program.
      if (!S_ISREG(target.st_mode) || (target.st_mode & S_IWUSR) == 0) {
        return FailWith(kDosAccessDenied);
      }
      targetExists = true;
    } else if (errno != ENOENT) {
      return Fail(errno);
    }
  }
  struct stat source;
  if (fstat(sourceHandle, &source) != 0) {
    return Fail(errno);
  }
  mode_t permissions = (source.st_mode & 0777) | S_IWUSR;

  Replacement replacement;
  replacement.directory = DirectoryOf(targetPath);
  replacement.mode = targetExists ? platform::ReplaceMode::kUpdate : platform::ReplaceMode::kAdd;
  replacement.keptPermissions = targetExists ? target.st_mode & 07777 : 0;
  int fd = -1;
#if defined(O_TMPFILE)
  // An unnamed file vanishes by itself if the run is stopped before it takes its place.
  if (!unnamedFilesUnlinkable) {
    fd = open(replacement.directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, permissions);
  }
#endif
  if (fd < 0) {
    replacement.temporaryPath = NewTemporaryPath(replacement.directory);
    fd = open(replacement.temporaryPath.c_str(),
              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
    if (fd < 0) {
      return Fail(errno);
    }
  }
  if (targetExists) {
    // The new contents keep the target's owner where the system allows it, and its
    // permission bits.
    if (geteuid() == 0) {
      (void)fchown(fd, target.st_uid, target.st_gid);
    }
    if (fchmod(fd, target.st_mode & 07777) != 0) {
      int error = errno;
      close(fd);
      if (!replacement.temporaryPath.empty()) {
        unlink(replacement.temporaryPath.c_str());
      }
      return Fail(error);
    }
  }
  try {
    replacements[fd] = replacement;
  } catch (const std::bad_alloc&) {
    close(fd);
    if (!replacement.temporaryPath.empty()) {
      unlink(replacement.temporaryPath.c_str());
    }
    return FailWith(kDosNotEnoughMemory);
  }
  return fd;
}

// Closes a replacement file that will not take its target's place and removes it.
static void AbandonOpenReplacement(int handle, const Replacement& replacement) {
  close(handle);
  if (!replacement.temporaryPath.empty()) {
    unlink(replacement.temporaryPath.c_str());
  }
}

int platform::CommitReplacement(int handle, const char* targetPath) {
  auto found = replacements.find(handle);
  if (found == replacements.end()) {
    return FailWith(kDosAccessDenied);
  }
  Replacement replacement = found->second;
  replacements.erase(found);

  int error = 0;
  // Writing to a file clears its set-user-ID and set-group-ID bits unless the writer is
  // privileged, so an update sets the kept bits once more now that the bytes are in.
  if (replacement.mode == platform::ReplaceMode::kUpdate &&
      fchmod(handle, replacement.keptPermissions) != 0) {
    error = errno;
    AbandonOpenReplacement(handle, replacement);
    return Fail(error);
  }
  if (replacement.temporaryPath.empty()) {
    if (replacement.mode == platform::ReplaceMode::kAdd && LinkUnnamed(handle, targetPath) == 0) {
      close(handle);
      return 0;
    }
    if (replacement.mode == platform::ReplaceMode::kAdd && errno == EEXIST) {
      close(handle);
      return FailWith(kDosAccessDenied);
    }
    // An update, or a system where the unnamed file cannot be linked directly: give it a
    // temporary name first.
    replacement.temporaryPath = NewTemporaryPath(replacement.directory);
    if (LinkUnnamed(handle, replacement.temporaryPath.c_str()) != 0) {
      error = errno;
      close(handle);
      // Without /proc, and where the handle itself may not be linked, an unnamed file can
      // never be named: later copies start from a named temporary file instead.
      if (error == ENOENT || error == EPERM || error == EACCES) {
        unnamedFilesUnlinkable = true;
      }
      return Fail(error);
    }
  }
  if (close(handle) != 0) {
    error = errno;
  } else if (replacement.mode == platform::ReplaceMode::kAdd) {
    if (RenameNoReplace(replacement.temporaryPath.c_str(), targetPath) != 0) {
      error = errno;
    }
  } else if (rename(replacement.temporaryPath.c_str(), targetPath) != 0) {
    error = errno;
  }
  if (error != 0) {
    unlink(replacement.temporaryPath.c_str());
    return Fail(error);
  }
  return 0;
}

void platform::AbandonReplacement(int handle) {
  auto found = replacements.find(handle);
  close(handle);
  if (found == replacements.end()) {
    return;
  }
  if (!found->second.temporaryPath.empty()) {
    unlink(found->second.temporaryPath.c_str());
  }
  replacements.erase(found);
}

void* platform::AllocateMemory(std::size_t size) { return std::malloc(size); }

void platform::ReleaseMemory(void* block) { std::free(block); }
