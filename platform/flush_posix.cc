// The POSIX services' flushes to the device. What a line reports is on the device: each copy
// is flushed before it takes its name, where the step into place may reach the device first
// the file and its directory are flushed again after it, a directory made is flushed with its
// entry, and FlushChanges flushes each file system a pair changed before the pair ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include "platform/services_posix.h"

namespace platform {

namespace {

// Runs the flush `flush` of kind `point`. Returns 0 or a POSIX error code.
template <typename Call>
int FlushBy(os::FlushPoint point, Call flush) {
  if (services.hooks.flushHook != nullptr) {
    const int planted = services.hooks.flushHook(point);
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

// Flushes the directory open as `fd`. A file system without a flush of directories (it
// answers EINVAL) writes their entries with the files, which were flushed themselves.
int FlushDirectoryHandle(int fd, os::FlushPoint point) {
  const int error = FlushFile(fd, point);
  return error == EINVAL ? 0 : error;
}

}  // namespace

// Flushes the whole file system that `fd` (any handle but O_PATH) is on.
int FlushFileSystem(int fd, os::FlushPoint point) {
  return FlushBy(point, [fd] { return syncfs(fd); });
}

// Closes the handles of the changed file systems and forgets them.
void ForgetChanges() {
  for (const ChangedFileSystem& known : services.changes.fileSystems) {
    close(known.fd);
  }
  services.changes = Changes();
}

// Flushes the file or directory open (not O_PATH) as `fd`: its data and its own record.
int FlushFile(int fd, os::FlushPoint point) {
  return FlushBy(point, [fd] { return fsync(fd); });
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

// Records that the directory `directory` (any handle) was changed, or is about to be.
void RecordChange(int directory) {
  struct stat status;
  if (fstat(directory, &status) != 0) {
    services.changes.someUnrecorded = true;
    return;
  }
  for (const ChangedFileSystem& known : services.changes.fileSystems) {
    if (known.device == status.st_dev) {
      return;
    }
  }
  const int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    services.changes.someUnrecorded = true;
    return;
  }
  try {
    services.changes.fileSystems.push_back({status.st_dev, fd});
  } catch (const std::bad_alloc&) {
    close(fd);
    services.changes.someUnrecorded = true;
  }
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

int FlushChanges() {
  int error = 0;
  bool syncAll = services.changes.someUnrecorded;
  for (const ChangedFileSystem& known : services.changes.fileSystems) {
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

namespace os {

void SetFlushHook(int (*hook)(FlushPoint point)) { services.hooks.flushHook = hook; }

void FlushAfterStepEverywhere(bool always) { services.hooks.flushAfterStepAlways = always; }

}  // namespace os

}  // namespace platform
