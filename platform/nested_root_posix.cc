// Whether one directory lies inside another, told by device and inode from the inner
// directory up through its parents (".."), and whether the names between them ignore case.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/file_system_os.h"

namespace {

#if defined(O_PATH)
// A handle to look a directory up by, which needs no read permission on it.
constexpr int kLookupFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kLookupFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// No tree is deeper than this: a path of kMaxPath characters holds at most half as many names.
constexpr std::size_t kMaxLevels = kMaxPath / 2 + 2;

// A handle that closes itself.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Reset(-1); }

  int Get() const { return fd_; }
  // Hands the handle over to the caller, who closes it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool StatOf(int fd, struct stat* status) { return fstat(fd, status) == 0; }

// The parent of the directory open as `fd`, opened with `flags`; -1 on failure.
int OpenParent(int fd, int flags) { return openat(fd, "..", flags); }

// Lists the directory open as `fd` and hands each entry but "." and ".." to `matches` until
// one matches. Returns whether one did; false also when the directory cannot be listed.
template <typename Matches>
bool AnyEntry(int fd, Matches matches) {
  int listFd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) {
    return false;
  }
  DIR* directory = fdopendir(listFd);
  if (directory == nullptr) {
    close(listFd);
    return false;
  }
  bool found = false;
  while (const dirent* entry = readdir(directory)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
        matches(*entry)) {
      found = true;
      break;
    }
  }
  closedir(directory);
  return found;
}

// The name under which the directory open as `parentFd` holds the directory `child`, looked
// up by identity. Entries whose inode number matches are tried first; a mount point lists the
// inode of the directory it covers, so every directory is tried after that. Returns false
// when no entry is that directory or the parent cannot be listed.
bool NameInParent(int parentFd, const struct stat& child, std::string* name) {
  for (int round = 0; round < 2; ++round) {
    auto isChild = [&](const dirent& entry) {
      if (round == 0 ? entry.d_ino != child.st_ino
                     : entry.d_type != DT_DIR && entry.d_type != DT_UNKNOWN) {
        return false;
      }
      struct stat status;
      if (fstatat(parentFd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(status.st_mode) && SameFile(status, child)) {
        *name = entry.d_name;
        return true;
      }
      return false;
    };
    if (AnyEntry(parentFd, isChild)) {
      return true;
    }
  }
  return false;
}

// How many levels above `inner` the directory `outer` lies: 0 when it is not above it, -1 on
// failure. Both are held open throughout, so their numbers stay theirs while they are compared
// (a FUSE driver may give a number to another node once no one holds the first).
int LevelsBetween(const struct stat& outer, int innerFd) {
  Descriptor current(dup(innerFd));
  if (current.Get() < 0) {
    return -1;
  }
  struct stat below;
  if (!StatOf(current.Get(), &below)) {
    return -1;
  }
  for (std::size_t level = 1; level <= kMaxLevels; ++level) {
    Descriptor parent(OpenParent(current.Get(), kLookupFlags));
    struct stat above;
    if (parent.Get() < 0 || !StatOf(parent.Get(), &above)) {
      return -1;
    }
    if (SameFile(above, outer)) {
      return static_cast<int>(level);
    }
    if (SameFile(above, below)) {
      return 0;  // the root of the system
    }
    below = above;
    current.Reset(parent.Release());
  }
  return 0;
}

int Nested(const char* outerRoot, const char* innerRoot, char* relative, std::size_t capacity) {
  Descriptor outerFd(open(outerRoot, kLookupFlags));
  Descriptor innerFd(open(innerRoot, kLookupFlags));
  struct stat outer;
  struct stat inner;
  if (outerFd.Get() < 0 || innerFd.Get() < 0 || !StatOf(outerFd.Get(), &outer) ||
      !StatOf(innerFd.Get(), &inner)) {
    return -1;
  }
  if (SameFile(outer, inner)) {
    return 2;
  }
  int levels = LevelsBetween(outer, innerFd.Get());
  if (levels <= 0) {
    return levels;
  }
  // Only the directories inside the outer tree are listed for the names, on the way up again.
  std::vector<std::string> names;
  Descriptor current(dup(innerFd.Get()));
  struct stat child = inner;
  for (int level = 1; level <= levels; ++level) {
    Descriptor parent(OpenParent(current.Get(), kLookupFlags));
    struct stat above;
    std::string name;
    if (parent.Get() < 0 || !StatOf(parent.Get(), &above) ||
        !NameInParent(parent.Get(), child, &name)) {
      return -1;
    }
    // The tree changed between the two walks.
    if ((level == levels) != SameFile(above, outer)) {
      return -1;
    }
    names.push_back(name);
    child = above;
    current.Reset(parent.Release());
  }
  std::string joined;
  for (std::size_t i = names.size(); i-- > 0;) {
    joined += names[i];
    if (i != 0) {
      joined += kPathSeparator;
    }
  }
  if (joined.size() + 1 > capacity) {
    return -1;
  }
  std::memcpy(relative, joined.c_str(), joined.size() + 1);
  return 1;
}

// `name` with the case of its ASCII letters swapped.
std::string SwappedCase(const std::string& name) {
  std::string swapped = name;
  for (char& c : swapped) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return swapped;
}

// Whether the directory open as `fd` lists an entry named `name` byte for byte; false also
// when it cannot be listed, so that its names are then taken to ignore case (which can only
// leave more out).
bool Lists(int fd, const std::string& name) {
  return AnyEntry(fd, [&name](const dirent& entry) { return name == entry.d_name; });
}

bool IgnoreCaseAlong(const char* outerRoot, const char* relative) {
  Descriptor current(open(outerRoot, kLookupFlags));
  if (current.Get() < 0) {
    return true;
  }
  for (const char* component = relative;;) {
    const char* end = std::strchr(component, kPathSeparator);
    std::string name(component, end == nullptr ? std::strlen(component)
                                               : static_cast<std::size_t>(end - component));
    std::string swapped = SwappedCase(name);
    struct stat exact;
    struct stat other;
    if (fstatat(current.Get(), name.c_str(), &exact, AT_SYMLINK_NOFOLLOW) != 0) {
      return true;
    }
    // The other spelling names the same directory, or an entry that the directory does not
    // hold under that name (a FUSE driver may number each spelling as a node of its own).
    if (swapped != name &&
        fstatat(current.Get(), swapped.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0 &&
        (SameFile(exact, other) || !Lists(current.Get(), swapped))) {
      return true;
    }
    if (end == nullptr) {
      return false;
    }
    current.Reset(openat(current.Get(), name.c_str(), kLookupFlags | O_NOFOLLOW));
    if (current.Get() < 0) {
      return true;
    }
    component = end + 1;
  }
}

}  // namespace

int platform::os::NestedRoot(const char* outerRoot, const char* innerRoot, char* relative,
                             std::size_t capacity) {
  return Nested(outerRoot, innerRoot, relative, capacity);
}

bool platform::NamesIgnoreCaseAlong(const char* outerRoot, const char* relative) {
  try {
    return IgnoreCaseAlong(outerRoot, relative);
  } catch (const std::bad_alloc&) {
    return true;
  }
}
