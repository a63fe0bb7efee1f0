// The POSIX services' listing of a directory (os::ListDirectory, which the shared searches
// hand out): its entries read on the directory's own handle, each directory and ordinary file
// looked at without following a link, with its stamp, identity and which root of the pair it
// is; leftover temporary files removed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "platform/services_posix.h"
#include "platform/stamp.h"

#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace platform {

namespace {

// Which roots of the pair the directory with `status` is (see RecordRoots): the same device
// and inode, reached by whatever path. Each root is held open, so its number stays its own.
unsigned char RootsOf(const struct stat& status) {
  unsigned char roots = 0;
  if (services.confinement.has_value()) {
    for (int i = 0; i < 2; ++i) {
      const Root& root = services.confinement->roots[i];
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

}  // namespace os

}  // namespace platform
