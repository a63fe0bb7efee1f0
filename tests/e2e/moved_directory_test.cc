// A directory of a tree moved away while a run goes on: the calls for it that come after the
// move find nothing at its path, and no file goes into it or is read from it at its new place.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Holds every open of one file until it is let go: a file-system call of the run can be held
// at a known point while the test moves a directory.
class OpenGate {
 public:
  ~OpenGate() {
    Release();
    if (fd_ >= 0) {
      close(fd_);
    }
  }

  // Starts holding the opens of `path`; false with `reason` when this system cannot.
  bool Hold(const std::string& path, std::string* reason) {
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fd_ < 0) {
      *reason = std::string("fanotify is not available here: ") + std::strerror(errno);
      return false;
    }
    if (fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0) {
      *reason = std::string("opens cannot be held on this file system: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

  // Waits (10 seconds at most) until an open of the file is held; false when none came.
  bool WaitForOpen() {
    struct pollfd watched = {fd_, POLLIN, 0};
    if (poll(&watched, 1, 10000) != 1) {
      return false;
    }
    struct fanotify_event_metadata event;
    if (read(fd_, &event, sizeof(event)) < static_cast<ssize_t>(sizeof(event)) || event.fd < 0) {
      return false;
    }
    held_ = event.fd;
    return true;
  }

  // Lets the held open go on, and every later one.
  void Release() {
    if (fd_ >= 0) {
      fanotify_mark(fd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    }
    if (held_ >= 0) {
      struct fanotify_response response = {held_, FAN_ALLOW};
      if (write(fd_, &response, sizeof(response)) != sizeof(response)) {
        ADD_FAILURE() << "the held open could not be let go: " << std::strerror(errno);
      }
      close(held_);
      held_ = -1;
    }
  }

 private:
  int fd_ = -1;
  int held_ = -1;
};

using E2eMovedDirectoryTest = EndToEndTest;

TEST_F(E2eMovedDirectoryTest, DirectoryMovedDuringTheRunTakesNoLaterFile) {
  TANDREL_POSIX_ONLY("a file open held by the test");
  static const struct {
    const char* name;
    const char* moved;               // the directory moved
    const char* movedTo;             // where it goes
    const char* heldOpen;            // the open of this source file is held while it moves
    const char* afterLine;           // the line of the run after which that open comes
    const char* pass;                // the lines of the one pass
    std::vector<std::string> after;  // every path of the whole folder after the run
  } cases[] = {
      // The source of b is opened before its target directory is looked for.
      {"target directory",
       "dst/sub",
       "out/sub",
       "src/sub/b",
       "Adding file dst/sub/b.",
       "Adding file dst/sub/a.\nAdding file dst/sub/b.\nCould not add file dst/sub/b!\n",
       {"dst", "out", "out/sub", "out/sub/a", "src", "src/sub", "src/sub/a", "src/sub/b"}},
      // The open of a was under way when its directory moved, so a is read from it; b is not.
      {"source directory",
       "src/sub",
       "out/sub",
       "src/sub/a",
       "Adding file dst/sub/a.",
       "Adding file dst/sub/a.\nAdding file dst/sub/b.\nCould not add file dst/sub/b!\n",
       {"dst", "dst/sub", "dst/sub/a", "out", "out/sub", "out/sub/a", "out/sub/b", "src"}},
      // Renamed within the tree: the run names only what is at the paths it names.
      {"target directory renamed in its tree",
       "dst/sub",
       "dst/renamed",
       "src/sub/b",
       "Adding file dst/sub/b.",
       "Adding file dst/sub/a.\nAdding file dst/sub/b.\nCould not add file dst/sub/b!\n",
       {"dst", "dst/renamed", "dst/renamed/a", "out", "src", "src/sub", "src/sub/a", "src/sub/b"}},
  };
  for (const auto& c : cases) {
    Make({{"src", 'd', ""},
          {"src/sub", 'd', ""},
          {"src/sub/a", 'f', "first"},
          {"src/sub/b", 'f', "second"},
          {"dst", 'd', ""},
          {"dst/sub", 'd', ""},
          {"out", 'd', ""}});
    OpenGate gate;
    std::string reason;
    if (!gate.Hold(root() + "/" + c.heldOpen, &reason)) {
      GTEST_SKIP() << reason;
    }
    bool moved = false;
    RunOptions options;
    options.killAfterLine = [&](const std::string& line) {
      if (line == c.afterLine && !moved) {
        moved = gate.WaitForOpen();
        EXPECT_TRUE(moved) << c.name << ": the run never opened " << c.heldOpen;
        EXPECT_EQ(rename((root() + "/" + c.moved).c_str(), (root() + "/" + c.movedTo).c_str()), 0)
            << c.name << ": " << std::strerror(errno);
        gate.Release();
      }
      return false;
    };
    ExpectRun(Run({"!src", "dst"}, options), CommandRun(OneWayPair("src", "dst", c.pass)), 1,
              c.name);
    EXPECT_TRUE(moved) << c.name;
    // Nothing went into the moved directory and nothing came from it after the move.
    std::vector<std::string> paths;
    for (const auto& entry : Snapshot()) {
      paths.push_back(entry.first);
    }
    EXPECT_EQ(paths, c.after) << c.name;
    Remove("src");
    Remove("dst");
    Remove("out");
  }
}

}  // namespace
}  // namespace e2e
