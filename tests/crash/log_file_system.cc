// A FUSE file system that holds a disk image in memory and logs every write, flush and discard
// that reaches it, in order, so that the image can later be rebuilt as a power cut at any
// point would have left it (crash_image). It shows two files:
//   disk.img  the image, of the size of the base image; reads and writes go straight to the
//             process (direct I/O: no page cache in between, so nothing is merged or
//             reordered), an fsync or fdatasync is logged as a flush, a hole punched as a
//             discard;
//   mark      each write to it logs a mark with the text written (a moment of the test).
// A loop device over disk.img turns the block layer's flushes (REQ_PREFLUSH, and FUA, which
// the loop driver does not offer and the block layer turns into a flush) into fsync of its
// backing file; qemu turns a guest's flush into fdatasync of its image file.
//
//   crash_log_fs BASE-IMAGE LOG MOUNTPOINT [FUSE options]
//
// Runs in the foreground, one thread, until unmounted.
#define FUSE_USE_VERSION 35
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "write_log.h"

namespace {

constexpr char kImageName[] = "/disk.img";
constexpr char kMarkName[] = "/mark";

std::vector<char> image;
int logFile = -1;

bool WriteAll(const void* data, std::size_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t written = write(logFile, bytes, length);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

bool Log(crash::LogKind kind, std::uint64_t offset, std::uint64_t size, const void* data,
         std::uint32_t length) {
  crash::LogRecord record{kind, length, offset, size};
  return WriteAll(&record, sizeof record) && (length == 0 || WriteAll(data, length));
}

int GetAttributes(const char* path, struct stat* status, struct fuse_file_info*) {
  struct stat ignored;
  if (status == nullptr) {
    status = &ignored;
  }
  std::memset(status, 0, sizeof *status);
  if (std::strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
  } else if (std::strcmp(path, kImageName) == 0) {
    status->st_mode = S_IFREG | 0600;
    status->st_nlink = 1;
    status->st_size = static_cast<off_t>(image.size());
    status->st_blocks = status->st_size / 512;
  } else if (std::strcmp(path, kMarkName) == 0) {
    status->st_mode = S_IFREG | 0200;
    status->st_nlink = 1;
  } else {
    return -ENOENT;
  }
  return 0;
}

int ReadDirectory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t,
                  struct fuse_file_info*, enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) {
    return -ENOTDIR;
  }
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, kImageName + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, kMarkName + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int Open(const char* path, struct fuse_file_info* file) {
  if (std::strcmp(path, kImageName) != 0 && std::strcmp(path, kMarkName) != 0) {
    return -ENOENT;
  }
  file->direct_io = 1;
  file->keep_cache = 0;
  return 0;
}

int Read(const char* path, char* buffer, std::size_t size, off_t offset, struct fuse_file_info*) {
  if (std::strcmp(path, kImageName) != 0) {
    return -EACCES;
  }
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= image.size()) {
    return 0;
  }
  std::size_t length = std::min(size, image.size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer, image.data() + offset, length);
  return static_cast<int>(length);
}

int Write(const char* path, const char* data, std::size_t size, off_t offset,
          struct fuse_file_info*) {
  if (std::strcmp(path, kMarkName) == 0) {
    std::size_t length = size;
    while (length > 0 && data[length - 1] == '\n') {
      --length;
    }
    if (!Log(crash::kLogMark, 0, 0, data, static_cast<std::uint32_t>(length))) {
      return -EIO;
    }
    return static_cast<int>(size);
  }
  if (std::strcmp(path, kImageName) != 0) {
    return -ENOENT;
  }
  if (offset < 0 || static_cast<std::uint64_t>(offset) + size > image.size()) {
    return -ENOSPC;
  }
  if (!Log(crash::kLogWrite, static_cast<std::uint64_t>(offset), size, data,
           static_cast<std::uint32_t>(size))) {
    return -EIO;
  }
  std::memcpy(image.data() + offset, data, size);
  return static_cast<int>(size);
}

int Flush(const char* path, int, struct fuse_file_info*) {
  if (std::strcmp(path, kImageName) != 0) {
    return 0;
  }
  return Log(crash::kLogFlush, 0, 0, nullptr, 0) ? 0 : -EIO;
}

int Allocate(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info*) {
  if (std::strcmp(path, kImageName) != 0) {
    return -EOPNOTSUPP;
  }
  if (!(mode & FALLOC_FL_PUNCH_HOLE) || offset < 0 || length < 0) {
    return -EOPNOTSUPP;
  }
  std::uint64_t end = std::min<std::uint64_t>(image.size(), static_cast<std::uint64_t>(offset) +
                                                                static_cast<std::uint64_t>(length));
  if (static_cast<std::uint64_t>(offset) >= end) {
    return 0;
  }
  if (!Log(crash::kLogDiscard, static_cast<std::uint64_t>(offset),
           end - static_cast<std::uint64_t>(offset), nullptr, 0)) {
    return -EIO;
  }
  std::memset(image.data() + offset, 0, end - static_cast<std::uint64_t>(offset));
  return 0;
}

int Truncate(const char* path, off_t size, struct fuse_file_info*) {
  if (std::strcmp(path, kMarkName) == 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(size) == image.size() ? 0 : -EPERM;
}

// Changes of times, modes and owners are taken and dropped: a 9p server that passes on a
// guest's O_TRUNC sets the times as well.
int SetTimes(const char* path, const struct timespec*, struct fuse_file_info*) {
  return GetAttributes(path, nullptr, nullptr) == -ENOENT ? -ENOENT : 0;
}

void* Init(struct fuse_conn_info*, struct fuse_config* config) {
  config->direct_io = 1;
  config->kernel_cache = 0;
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  return nullptr;
}

bool LoadImage(const char* path) {
  int file = open(path, O_RDONLY);
  if (file < 0) {
    return false;
  }
  struct stat status;
  if (fstat(file, &status) != 0) {
    close(file);
    return false;
  }
  image.assign(static_cast<std::size_t>(status.st_size), 0);
  std::size_t done = 0;
  while (done < image.size()) {
    ssize_t got = read(file, image.data() + done, image.size() - done);
    if (got <= 0) {
      close(file);
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  close(file);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s BASE-IMAGE LOG MOUNTPOINT [FUSE options]\n", argv[0]);
    return 2;
  }
  if (!LoadImage(argv[1])) {
    std::perror(argv[1]);
    return 1;
  }
  logFile = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (logFile < 0) {
    std::perror(argv[2]);
    return 1;
  }
  struct fuse_operations operations = {};
  operations.getattr = GetAttributes;
  operations.readdir = ReadDirectory;
  operations.open = Open;
  operations.read = Read;
  operations.write = Write;
  operations.fsync = Flush;
  operations.fallocate = Allocate;
  operations.truncate = Truncate;
  operations.utimens = SetTimes;
  operations.init = Init;
  // The FUSE options: foreground, one thread (the log is in the order requests are served).
  std::vector<char*> fuseArguments = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-s"),
                                      argv[3]};
  for (int i = 4; i < argc; ++i) {
    fuseArguments.push_back(argv[i]);
  }
  int status = fuse_main(static_cast<int>(fuseArguments.size()), fuseArguments.data(),
                         &operations, nullptr);
  close(logFile);
  return status;
}
