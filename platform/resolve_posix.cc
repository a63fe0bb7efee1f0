// The POSIX services' one way to a path: the confinement to the two roots of a pair, and the
// resolution of a path below a root from the root's handle, through no symbolic link and never
// above the root (openat2 with RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH, or a walk of one
// component at a time with O_NOFOLLOW where the kernel lacks it), so that a link swapped in
// during a run leads nowhere.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "platform/services_posix.h"

#if defined(__linux__)
#include <sys/syscall.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define TANDREL_HAVE_OPENAT2 1
#endif
#endif

namespace platform {

namespace {

// The root whose path begins `path`, the longest if both do, with what follows it.
Root* RootOf(const char* path, const char** relative) {
  if (!services.confinement.has_value()) {
    return nullptr;
  }
  const char* paths[2];
  for (int i = 0; i < 2; ++i) {
    paths[i] = services.confinement->roots[i].path.c_str();
  }
  const int found = platform::RootOf(path, paths, 2, "/", relative);
  return found < 0 ? nullptr : &services.confinement->roots[found];
}

}  // namespace

// Opens `relative` (a path below the open directory `base`; "" for `base` itself, then with
// O_DIRECTORY in `flags`) with `flags`, through no symbolic link and never above `base`.
// Returns a descriptor or -1 with errno set.
int OpenBeneath(int base, const char* relative, int flags) {
  flags |= O_CLOEXEC;
  if (*relative == '\0') {
    return openat(base, ".", flags);
  }
  // Set where openat2 refused the call as a whole: the walk answers instead, and where it
  // opens the file, the walk is taken for the rest of the pair.
  bool walkInstead = false;
  auto walked = [&walkInstead](int fd) {
    if (fd >= 0 && walkInstead) {
      services.confinement->openat2Missing = true;
    }
    return fd;
  };
#if defined(TANDREL_HAVE_OPENAT2) && defined(SYS_openat2)
  if (services.confinement.has_value() && !services.confinement->openat2Missing) {
    struct open_how how;
    std::memset(&how, 0, sizeof(how));
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    for (;;) {
      long fd = Injected(os::SystemCall::kOpenat2) != 0
                    ? -1
                    : syscall(SYS_openat2, base, relative, &how, sizeof(how));
      if (fd >= 0) {
        return static_cast<int>(fd);
      }
      if (errno == EAGAIN || errno == EINTR) {
        continue;  // a rename elsewhere raced with the lookup
      }
      if (errno == ENOSYS) {
        services.confinement->openat2Missing = true;
        break;
      }
      // A sandbox that does not know the call (EPERM), a kernel that does not know its flags
      // (EINVAL, E2BIG): an answer about the call, not about the file, unless the walk finds
      // the same.
      if (errno != EPERM && errno != EINVAL && errno != E2BIG) {
        return -1;
      }
      walkInstead = true;
      break;
    }
  }
#endif
  // One component at a time, none of them followed if it is a link. The components are
  // copied one at a time into a buffer of the longest name a directory can hold.
  int current = base;
  bool forLookupOnly = false;  // `current` was opened to look up in, not with `flags`
  const char* component = relative;
  for (;;) {
    while (*component == '/') {
      ++component;
    }
    if (*component == '\0') {
      break;
    }
    const char* end = std::strchr(component, '/');
    const std::size_t length = end == nullptr ? std::strlen(component) : end - component;
    const char* after = component + length;
    while (*after == '/') {
      ++after;
    }
    const bool last = *after == '\0';
    char name[NAME_MAX + 1];
    int next = -1;
    forLookupOnly = true;
    if (length > NAME_MAX) {
      errno = ENAMETOOLONG;
    } else if (length == 2 && component[0] == '.' && component[1] == '.') {
      errno = EXDEV;
    } else {
      std::memcpy(name, component, length);
      name[length] = '\0';
      forLookupOnly = !last || (length == 1 && name[0] == '.');
      next = openat(current, name,
                    (forLookupOnly ? O_PATH | O_DIRECTORY | O_CLOEXEC : flags) | O_NOFOLLOW);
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
    component = after;
  }
  if (current == base) {
    return walked(openat(base, ".", flags));
  }
  if (forLookupOnly) {
    // The path ended in ".": the directory it names was opened for lookups only.
    int reopened = openat(current, ".", flags);
    int error = errno;
    close(current);
    errno = error;
    return walked(reopened);
  }
  return walked(current);
}

// Splits `path` when it lies below a root; false when it does not, or names a root itself.
bool SplitBelowRoot(const char* path, BelowRoot* below) {
  const char* relative = nullptr;
  Root* root = RootOf(path, &relative);
  if (root == nullptr || *relative == '\0') {
    return false;
  }
  const char* slash = std::strrchr(relative, '/');
  below->root = root;
  below->relative = relative;
  below->directoryLength = slash == nullptr ? 0 : static_cast<std::size_t>(slash - relative);
  below->leaf = slash == nullptr ? relative : slash + 1;
  return true;
}

// True for a last component that names no entry of its own.
bool IsBadLeaf(const char* leaf) {
  return *leaf == '\0' || std::strcmp(leaf, ".") == 0 || std::strcmp(leaf, "..") == 0;
}

// Finds the directory that holds the last component of `path`. Below a root the directory
// is resolved from the root's handle on every call, through no link, so a call acts on the
// directory that is at that path now, not on one that has since moved away. Returns 0 or a
// POSIX error code (ENOMEM when memory ran out).
int Locate(const char* path, Location* location) {
  try {
    if (services.confinement.has_value() && services.confinement->incomplete) {
      return ENOMEM;
    }
    BelowRoot below;
    if (!SplitBelowRoot(path, &below)) {
      // Outside both trees, or a root itself: the path is used as it is given.
      const char* slash = std::strrchr(path, '/');
      std::string directory = slash == nullptr ? "." : std::string(path, slash - path);
      if (directory.empty()) {
        directory = "/";
      }
      location->leaf = slash == nullptr ? path : slash + 1;
      location->fd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      location->owned = true;
      return location->fd < 0 ? errno : 0;
    }
    Root* root = below.root;
    if (root->fd < 0) {
      return root->openError;
    }
    location->leaf = below.leaf;
    if (IsBadLeaf(below.leaf)) {
      return EINVAL;
    }
    if (below.directoryLength == 0) {
      location->fd = root->fd;
      location->owned = false;
      return 0;
    }
    const std::string directory(below.relative, below.directoryLength);
    location->fd = OpenBeneath(root->fd, directory.c_str(), O_PATH | O_DIRECTORY);
    if (location->fd < 0) {
      return errno;
    }
    location->owned = true;
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

// Opens the directory `directory` (a path, "" for the current one) for listing. Returns a
// descriptor or -1 with errno set.
int OpenDirectoryToList(const std::string& directory) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
  if (services.confinement.has_value() && services.confinement->incomplete) {
    errno = ENOMEM;
    return -1;
  }
  const char* relative = nullptr;
  Root* root = RootOf(directory.c_str(), &relative);
  if (root == nullptr) {
    return open(directory.empty() ? "." : directory.c_str(), kFlags);
  }
  if (root->fd < 0) {
    errno = root->openError;
    return -1;
  }
  return OpenBeneath(root->fd, relative, kFlags);
}

void ConfineToTrees(const char* firstRoot, const char* secondRoot) {
  EndConfinement();
  services.confinement.emplace();
  services.confinement->openat2Missing = services.hooks.componentWalkForced;
  const char* given[2] = {firstRoot, secondRoot};
  for (int i = 0; i < 2; ++i) {
    if (given[i] == nullptr) {
      continue;
    }
    Root& root = services.confinement->roots[i];
    if (!CopyText(given[i], &root.path)) {
      services.confinement->incomplete = true;
      continue;
    }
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
      root.inode = status.st_ino;
    }
    if (root.fd < 0 && root.openError == 0) {
      root.openError = ENOENT;
    }
  }
}

void EndConfinement() {
  EndReplacements();
  ForgetChanges();
  if (!services.confinement.has_value()) {
    return;
  }
  for (Root& root : services.confinement->roots) {
    if (root.fd >= 0) {
      close(root.fd);
    }
  }
  services.confinement.reset();
}

namespace os {

void UseComponentWalk(bool walk) {
  services.hooks.componentWalkForced = walk;
  if (services.confinement.has_value()) {
    services.confinement->openat2Missing = walk;
  }
}

}  // namespace os

}  // namespace platform
