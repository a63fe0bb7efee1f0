// A file system of a test's own, made in an image file and mounted on a loop device (as root),
// for the POSIX tests that need a file system of a given kind, or one they can unmount.
#ifndef TANDREL_TESTS_LOOP_MOUNT_H_
#define TANDREL_TESTS_LOOP_MOUNT_H_

#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// A file system made by the command `make` (given the image's path as its last argument, e.g.
// "mkfs.ext4 -q -F") in a 64 MiB image in `directory`, and mounted at `directory`/mnt on a loop
// device for the life of the object; unmounted (and so detached) by the destructor, whatever
// the test did: lazily, so that a handle the test left open cannot keep it mounted.
class LoopMount {
 public:
  LoopMount(const std::string& directory, const std::string& make) : point_(directory + "/mnt") {
    const std::string image = directory + "/image";
    std::error_code ignored;
    std::filesystem::create_directory(point_, ignored);
    const std::string commands = "truncate -s 64M '" + image + "' && " + make + " '" + image +
                                 "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + point_ +
                                 "' 2>/dev/null";
    mounted_ = std::system(commands.c_str()) == 0;
  }
  ~LoopMount() {
    if (mounted_) {
      umount2(point_.c_str(), MNT_DETACH);
    }
  }
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& point() const { return point_; }

  // Unmounts it now, as `umount` does: fails (EBUSY) while anything holds it. Returns 0 or -1
  // with errno set.
  int Unmount() {
    const int result = umount2(point_.c_str(), 0);
    if (result == 0) {
      mounted_ = false;
    }
    return result;
  }

 private:
  std::string point_;
  bool mounted_ = false;
};

#endif  // TANDREL_TESTS_LOOP_MOUNT_H_
