// The stamps and identities of files on POSIX: the identity of a file from its status, whether
// a file is still the one seen, a handle's stamp read and set, and the stamp of a copy read
// back once it is in place and set once more where the file system lost it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "platform/services_posix.h"
#include "platform/stamp.h"

namespace platform {

namespace {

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

}  // namespace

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
    if (attempt == 1 || !untouched || SetTimes(handle, status.st_atim, time) != 0) {
      return false;
    }
  }
  return false;
}

int GiveEarliestStamp(int handle) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = 0;
  times[1].tv_nsec = 0;
  return futimens(handle, times);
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
  auto found = services.replacements.byHandle.find(handle);
  time_t time = static_cast<time_t>(TimeFromStamp(stamp));
  struct stat status;
  if (fstat(handle, &status) != 0) {
    return Fail(errno);
  }
  try {
    const int directory =
        found != services.replacements.byHandle.end() ? found->second.directory : -1;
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
  if (found != services.replacements.byHandle.end()) {
    found->second.stampSet = true;
    found->second.stampTime = time;
  }
  return 0;
}

}  // namespace platform
