// The floors the benchmark measures Tandrel against: the least work one thread can do for a
// scenario, with none of the program's checks or output.
//
//   bare walk DIR...       lists every directory below each DIR (getdents64) and looks at every
//                          entry but "." and ".." (fstatat, no link followed): a no-op resync
//                          can do no less.
//   bare copy SRC DST      copies the tree SRC into the existing directory DST as a safe copier
//                          must: each file written as an unnamed file (O_TMPFILE) through a
//                          36,864-byte buffer, given the source's modification time and then
//                          linked into place, so that no partial file is ever seen.
//   bare update SRC DST    one way, for a target that holds the same names: each source file
//                          with a later modification time than its target is written as a new
//                          file of a temporary name beside it (same buffer), stamped and
//                          renamed over it.
//   bare durable-copy SRC DST, bare durable-update SRC DST
//                          the same steps, and each copy flushed (fsync: its data and its
//                          stamp) before it takes its name, and the target's file system
//                          flushed once at the end (syncfs): what a copier that promises its
//                          copies are on the device can do no less than.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::string name;
  bool directory;
  struct stat status;
};

bool durable = false;

// The entries of the directory open as `fd`, each looked at once.
bool List(int fd, std::vector<Entry>* entries) {
  alignas(8) static char buffer[32 * 1024];
  for (;;) {
    long got = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    for (long at = 0; at < got;) {
      unsigned short length = 0;
      std::memcpy(&length, buffer + at + 16, sizeof(length));
      const char* name = buffer + at + 19;
      at += length;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        continue;
      }
      Entry entry;
      entry.name = name;
      if (fstatat(fd, name, &entry.status, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      entry.directory = S_ISDIR(entry.status.st_mode);
      if (entry.directory || S_ISREG(entry.status.st_mode)) {
        entries->push_back(std::move(entry));
      }
    }
  }
}

long Walk(int parent, const char* name) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  std::vector<Entry> entries;
  List(fd, &entries);
  long count = static_cast<long>(entries.size());
  for (const Entry& entry : entries) {
    if (entry.directory) {
      count += Walk(fd, entry.name.c_str());
    }
  }
  close(fd);
  return count;
}

// Copies the open `source` into the open `target` through the buffer and gives it `entry`'s
// modification time; flushes it when durable.
bool WriteCopy(int source, int target, const Entry& entry) {
  static char block[36864];
  for (;;) {
    ssize_t got = read(source, block, sizeof(block));
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      break;
    }
    if (write(target, block, static_cast<std::size_t>(got)) != got) {
      return false;
    }
  }
  struct timespec times[2] = {{0, UTIME_OMIT}, entry.status.st_mtim};
  return futimens(target, times) == 0 && (!durable || fsync(target) == 0);
}

// Writes a copy of `entry` of the directory `from` into the directory `to`: for an add as an
// unnamed file linked into place once complete, for a replacement as a new file of a
// temporary name beside the target, renamed over it.
bool CopyFile(int from, int to, const Entry& entry, bool replace) {
  int source = openat(from, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (source < 0) {
    return false;
  }
  const std::string temporary = ".bare-" + entry.name;
  const mode_t mode = entry.status.st_mode & 0777;
  int target = replace ? openat(to, temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode)
                       : openat(to, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (target < 0) {
    close(source);
    return false;
  }
  bool ok = WriteCopy(source, target, entry) &&
            (replace ? renameat(to, temporary.c_str(), to, entry.name.c_str())
                     : linkat(target, "", to, entry.name.c_str(), AT_EMPTY_PATH)) == 0;
  if (!ok && replace) {
    unlinkat(to, temporary.c_str(), 0);
  }
  close(source);
  close(target);
  return ok;
}

// Runs `step` on the subdirectories `name` of `from` and of `to`; returns what it counts.
long Descend(int from, int to, const char* name, long (*step)(int, int)) {
  int subFrom = openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int subTo = openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  long count = subFrom >= 0 && subTo >= 0 ? step(subFrom, subTo) : 0;
  if (subFrom >= 0) {
    close(subFrom);
  }
  if (subTo >= 0) {
    close(subTo);
  }
  return count;
}

long Copy(int from, int to) {
  std::vector<Entry> entries;
  List(from, &entries);
  long count = 0;
  for (const Entry& entry : entries) {
    if (!entry.directory) {
      count += CopyFile(from, to, entry, false) ? 1 : 0;
    } else if (mkdirat(to, entry.name.c_str(), 0777) == 0) {
      count += Descend(from, to, entry.name.c_str(), Copy);
    }
  }
  return count;
}

bool Later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Both trees are listed, as a resync must; a source file later than its target replaces it.
long Update(int from, int to) {
  std::vector<Entry> sources;
  std::vector<Entry> targets;
  List(from, &sources);
  List(to, &targets);
  long count = 0;
  std::size_t next = 0;
  for (const Entry& entry : sources) {
    // Both listings hold the same names; a step along the target list finds most at once.
    std::size_t at = next;
    while (at < targets.size() && targets[at].name != entry.name) {
      ++at;
    }
    if (at == targets.size()) {
      for (at = 0; at < targets.size() && targets[at].name != entry.name; ++at) {
      }
    }
    if (at == targets.size() || targets[at].directory != entry.directory) {
      continue;
    }
    next = at + 1;
    if (entry.directory) {
      count += Descend(from, to, entry.name.c_str(), Update);
    } else if (Later(entry.status.st_mtim, targets[at].status.st_mtim)) {
      count += CopyFile(from, to, entry, true) ? 1 : 0;
    }
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "walk") == 0) {
    long count = 0;
    for (int i = 2; i < argc; ++i) {
      count += Walk(AT_FDCWD, argv[i]);
    }
    std::printf("%ld entries\n", count);
    return 0;
  }
  const char* mode = argc == 4 ? argv[1] : "";
  durable = std::strncmp(mode, "durable-", 8) == 0;
  if (durable) {
    mode += 8;
  }
  const bool copy = std::strcmp(mode, "copy") == 0;
  if (copy || std::strcmp(mode, "update") == 0) {
    int from = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int to = open(argv[3], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (from < 0 || to < 0) {
      std::perror("open");
      return 1;
    }
    long count = copy ? Copy(from, to) : Update(from, to);
    if (durable && syncfs(to) != 0) {
      std::perror("syncfs");
      return 1;
    }
    std::printf("%ld files\n", count);
    return 0;
  }
  std::fprintf(stderr,
               "usage: bare walk DIR... | bare [durable-]copy SRC DST | bare [durable-]update SRC "
               "DST\n");
  return 2;
}
