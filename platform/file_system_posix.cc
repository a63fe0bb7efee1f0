// The file-system services on POSIX (Linux first), their entry: the translation of errors,
// the standard handles, the opening, reading, writing and closing of files, the making of a
// directory, this process and its host; and the one record of the services' state. What every
// system shares is in file_system_shared.cc; each other job of this system's has a file of its
// own, which services_posix.h lists.
//
// Below the roots of a pair every call is made through a directory handle, relative to the
// root's handle and never through a symbolic link (resolve_posix.cc), so a link swapped in
// during a run leads nowhere.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/services_posix.h"

namespace platform {

Services services;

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

// The error that a test chose for `call`, with errno set to it, or 0: the call is to be made.
int Injected(os::SystemCall call) {
  const int error =
      services.hooks.injectedFailure == nullptr ? 0 : services.hooks.injectedFailure(call);
  if (error != 0) {
    errno = error;
  }
  return error;
}

namespace os {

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

void SetInjectedFailure(int (*hook)(SystemCall call)) { services.hooks.injectedFailure = hook; }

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

int MakeDirectory(const char* path, const char* sourcePath) {
  mode_t bits = 0777;
  if (sourcePath != nullptr) {
    // The source is looked at first, through a directory resolved for its own path: one that
    // cannot be looked at makes nothing.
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

int OpenRegularNoFollow(const char* path) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = -1;
  BelowRoot below;
  if (services.confinement.has_value() && services.confinement->incomplete) {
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

}  // namespace platform
