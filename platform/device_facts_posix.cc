// What the POSIX services know of each file system, learned as the run goes on from looks and
// probes of the program's own, kept per device (DeviceFacts) or asked again on every file's
// own handle: whether inode numbers persist, whether a file can be made unnamed and then
// named, whether stamps are a wall clock (a FAT without a zone), whether the file system keeps
// permission bits of its own, and whether a journal orders the step into place.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/services_posix.h"

namespace platform {

namespace {

// The line of /proc/self/mountinfo of the mount of the file system on `device` into `line`.
// False when there is none or it cannot be read. May throw std::bad_alloc.
bool MountInfoLine(dev_t device, std::string* line) {
  const int mounts = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (mounts < 0) {
    return false;
  }
  std::string text;
  char block[4096];
  ssize_t got;
  while ((got = read(mounts, block, sizeof(block))) > 0) {
    text.append(block, static_cast<std::size_t>(got));
  }
  close(mounts);
  if (got < 0) {
    return false;
  }
  // Each line: mount ID, parent ID, major:minor, root, mount point, options, optional fields,
  // "-", the file system type, the source, the super block's options.
  const std::string number =
      " " + std::to_string(major(device)) + ":" + std::to_string(minor(device)) + " ";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    *line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t first = line->find(' ');
    const std::size_t second = first == std::string::npos ? first : line->find(' ', first + 1);
    if (second != std::string::npos && line->compare(second, number.size(), number) == 0 &&
        line->find(" - ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Whether an answer learned of the file system of `facts` may be recorded there: true once
// `facts->pin` holds that file system mounted, and with it its device number its own. The
// first time, the pin is opened through a handle the caller has on that device: O_PATH of
// `directory` where it is given (-1: none) and on that device (a directory's handle may be of
// another file system than the file looked at), else O_PATH of the file `file` (-1: none) is
// open on. False where no pin can be had: the caller then uses its answer this once and
// records nothing, so that the next use asks again.
bool HoldDevice(int directory, int file, DeviceFacts* facts) {
  if (facts->pin >= 0) {
    return true;
  }
  if (Injected(os::SystemCall::kPinDevice) != 0) {
    return false;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    int pin = -1;
    if (attempt == 0 && directory >= 0) {
      pin = openat(directory, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else if (attempt == 1 && file >= 0) {
      // A file is opened again through its handle alone only by way of /proc.
      char procPath[64];
      std::snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", file);
      pin = open(procPath, O_PATH | O_CLOEXEC);
    }
    if (pin < 0) {
      continue;
    }
    struct stat pinned;
    if (fstat(pin, &pinned) == 0 && pinned.st_dev == facts->device) {
      facts->pin = pin;
      return true;
    }
    close(pin);
  }
  return false;
}

// Learns into `facts` whether the file system of `onDevice` (open on `device`) is a FAT
// without a zone, the kernel's vfat or msdos, and how its mount converts: the super block's
// options in /proc/self/mountinfo give tz=UTC or time_offset= (minutes), else the kernel's own
// zone applies. The options of a FAT mount are fixed for the life of its super block, which
// the pin holds (HoldDevice). May throw std::bad_alloc.
void LearnWallClock(int onDevice, dev_t device, DeviceFacts* facts) {
  constexpr long kMsdosMagic = 0x4d44;  // msdos and vfat
  struct statfs fileSystem;
  if (fstatfs(onDevice, &fileSystem) != 0) {
    return;
  }
  if (static_cast<long>(fileSystem.f_type) != kMsdosMagic) {
    facts->wallClock = Ability::kNo;
    return;
  }
  std::string line;
  if (!MountInfoLine(device, &line)) {
    return;  // not known: its stamps are taken as instants, as on every other file system
  }
  const std::size_t type = line.find(" - ") + 3;
  const std::size_t typeEnd = line.find(' ', type);
  const std::string mountType = line.substr(type, typeEnd - type);
  if (mountType != "vfat" && mountType != "msdos") {
    return;
  }
  const std::size_t optionsAt = line.rfind(' ');
  const std::string options = "," + line.substr(optionsAt + 1) + ",";
  bool setsZone = false;
  int offset = 0;
  const std::size_t timeOffset = options.find(",time_offset=");
  if (timeOffset != std::string::npos) {
    setsZone = true;
    offset = std::atoi(options.c_str() + timeOffset + 13);
  } else if (options.find(",tz=UTC,") != std::string::npos) {
    setsZone = true;
  }
  facts->mountSetsZone = setsZone;
  facts->mountOffsetMinutes = offset;
  facts->wallClock = Ability::kYes;
}

// Whether the mount of the file system on `device`, as /proc/self/mountinfo lists it, has one
// of the `count` types in `types`. False when it cannot be told.
bool MountTypeIs(dev_t device, const char* const* types, std::size_t count) {
  std::string line;
  if (!MountInfoLine(device, &line)) {
    return false;
  }
  const std::size_t dash = line.find(" - ");
  const std::size_t typeEnd = line.find(' ', dash + 3);
  const std::string mountType = line.substr(dash + 3, typeEnd - (dash + 3));
  for (std::size_t i = 0; i < count; ++i) {
    if (mountType == types[i]) {
      return true;
    }
  }
  return false;
}

// Whether the ext4 file system on `device` has a journal: its options, as the kernel lists
// them under the name of its block device, name a data mode only then. False when it cannot
// be told.
bool Ext4HasJournal(dev_t device) {
  char link[PATH_MAX];
  char sysPath[64];
  std::snprintf(sysPath, sizeof(sysPath), "/sys/dev/block/%u:%u", major(device), minor(device));
  const ssize_t length = readlink(sysPath, link, sizeof(link) - 1);
  if (length <= 0) {
    return false;
  }
  link[length] = '\0';
  const char* name = std::strrchr(link, '/');
  name = name == nullptr ? link : name + 1;
  char optionsPath[PATH_MAX + 32];
  std::snprintf(optionsPath, sizeof(optionsPath), "/proc/fs/ext4/%s/options", name);
  const int fd = open(optionsPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char options[4096];
  std::size_t got = 0;
  ssize_t part;
  while (got < sizeof(options) - 1 &&
         (part = read(fd, options + got, sizeof(options) - 1 - got)) > 0) {
    got += static_cast<std::size_t>(part);
  }
  close(fd);
  options[got] = '\0';
  // One option a line.
  for (const char* line = options; *line != '\0';) {
    if (std::strncmp(line, "data=", 5) == 0) {
      return true;
    }
    const char* end = std::strchr(line, '\n');
    if (end == nullptr) {
      break;
    }
    line = end + 1;
  }
  return false;
}

}  // namespace

// The facts of `device`, made empty on its first use. May throw std::bad_alloc.
DeviceFacts& FactsOf(dev_t device) {
  if (services.devices.last == nullptr || services.devices.lastDevice != device) {
    services.devices.last = &services.devices.byDevice[device];
    services.devices.last->device = device;
    services.devices.lastDevice = device;
  }
  return *services.devices.last;
}

// How the stamp of the file with `status` reads (StampClock): the file is `name` in the
// directory `fd`, or, when `name` is null, open as `fd`, in the directory open as `directory`
// where one is at hand (else -1). May throw std::bad_alloc.
StampClock ClockOf(const struct stat& status, int fd, const char* name, int directory) {
  DeviceFacts once;  // what is learned for this one use, where it cannot be recorded
  DeviceFacts* known = &FactsOf(status.st_dev);
  if (known->wallClock == Ability::kUnknown) {
    struct stat check;
    if (name != nullptr && (fstat(fd, &check) != 0 || check.st_dev != status.st_dev)) {
      return StampClock{};  // a file mounted over its name: nothing of the directory holds
    }
    LearnWallClock(fd, status.st_dev, &once);
    const bool held =
        once.wallClock != Ability::kUnknown &&
        (name != nullptr ? HoldDevice(fd, -1, known) : HoldDevice(directory, fd, known));
    if (held) {
      known->wallClock = once.wallClock;
      known->mountSetsZone = once.mountSetsZone;
      known->mountOffsetMinutes = once.mountOffsetMinutes;
    } else {
      known = &once;
    }
  }
  const DeviceFacts& facts = *known;
  StampClock clock;
  if (facts.wallClock != Ability::kYes) {
    return clock;
  }
  clock.wallClock = true;
  if (facts.mountSetsZone) {
    clock.mountOffsetMinutes = static_cast<std::int16_t>(facts.mountOffsetMinutes);
  } else {
    // The kernel's zone can be set at any time (settimeofday): it is read at each use.
    struct timeval now;
    struct timezone zone = {0, 0};
    if (gettimeofday(&now, &zone) == 0) {
      clock.mountOffsetMinutes = static_cast<std::int16_t>(-zone.tz_minuteswest);
    }
  }
  return clock;
}

// Whether the inode numbers of the file system that the file with `status` is on name their
// files for as long as they exist. A FUSE driver without numbers of its own (the FAT and exFAT
// drivers, sshfs) hands out node numbers that a later lookup of the same file may change. The
// file is `name` in the directory `fd`, or the open file `fd` itself when `name` is null: it
// is the file's own device that is measured, not its directory's, which may be another
// file system with a mount below it. May throw std::bad_alloc.
bool InodesPersist(const struct stat& status, int fd, const char* name) {
  DeviceFacts& facts = FactsOf(status.st_dev);
  if (facts.inodesPersist != Ability::kUnknown) {
    return facts.inodesPersist == Ability::kYes;
  }
  Ability answer = Ability::kUnknown;
  int own = name != nullptr ? openat(fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
  const int onDevice = name != nullptr ? own : fd;
  struct stat check;
  struct statfs fileSystem;
  if (onDevice >= 0 && fstat(onDevice, &check) == 0 && check.st_dev == status.st_dev &&
      fstatfs(onDevice, &fileSystem) == 0) {
    answer = static_cast<long>(fileSystem.f_type) != kFuseMagic ? Ability::kYes : Ability::kNo;
    if (HoldDevice(name != nullptr ? fd : -1, onDevice, &facts)) {
      facts.inodesPersist = answer;
    }
  }
  if (own >= 0) {
    close(own);
  }
  // Where it could not be learned the number is taken in: at worst a sound update is refused.
  return answer != Ability::kNo;
}

// Gives the unnamed file open as `fd` the name `name` in `directory`; fails when anything
// exists there. Returns 0 or -1 with errno set.
int LinkUnnamed(int fd, int directory, const char* name, DeviceFacts* facts) {
  if (services.hooks.namingRefused) {
    errno = EPERM;
    return -1;
  }
#if defined(AT_EMPTY_PATH)
  // Linking the handle itself spares the walk through /proc; kernels before 6.10 allow it to
  // privileged callers only.
  if (facts->linkHandle != Ability::kNo) {
    if (linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0) {
      if (HoldDevice(directory, -1, facts)) {
        facts->linkHandle = Ability::kYes;
      }
      return 0;
    }
    if (errno != ENOENT && errno != EPERM && errno != EINVAL) {
      return -1;
    }
    if (HoldDevice(directory, -1, facts)) {
      facts->linkHandle = Ability::kNo;
    }
  }
#endif
  char procPath[64];
  std::snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, procPath, directory, name, AT_SYMLINK_FOLLOW);
}

// Learns, before the first copy on the device of `directory`, whether a file can be made
// unnamed there and then given a name: an unnamed file of the program's own is made and named
// with a temporary name, which is removed at once. Where it cannot, every copy there starts
// from a named temporary file, the first one too. May throw std::bad_alloc.
void ProbeUnnamedFiles(int directory, DeviceFacts* facts) {
  if (!HoldDevice(directory, -1, facts)) {
    return;  // what could not be recorded is not probed for: this copy starts from a named file
  }
#if defined(O_TMPFILE)
  // A FUSE driver acts when a file is closed, which the handling of an unnamed file does not
  // allow for (HandleOnCopy): there every copy starts from a named file.
  struct statfs fileSystem;
  if (fstatfs(directory, &fileSystem) == 0 && static_cast<long>(fileSystem.f_type) == kFuseMagic) {
    facts->unnamedFiles = Ability::kNo;
    return;
  }
  int fd = openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS) {
      facts->unnamedFiles = Ability::kNo;
    }
    return;  // otherwise (a full disk, say) the next copy asks again
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = NewTemporaryName();
    if (LinkUnnamed(fd, directory, name.c_str(), facts) == 0) {
      unlinkat(directory, name.c_str(), 0);
      facts->unnamedFiles = Ability::kYes;
      break;
    }
    if (errno == EPERM || errno == EACCES || errno == ENOENT || errno == EINVAL ||
        errno == EOPNOTSUPP || errno == ENOTSUP || errno == EXDEV || errno == ENOSYS) {
      facts->unnamedFiles = Ability::kNo;
      break;
    }
    if (errno != EEXIST) {
      break;  // a full disk or a failed device: the next copy asks again
    }
  }
  close(fd);
#else
  (void)directory;
  facts->unnamedFiles = Ability::kNo;
#endif
}

// Whether the file system of `fd` (open on `device`) keeps permission bits and owners of its
// own, rather than showing every file with its driver's mask (FAT, exFAT, NTFS without a user
// mapping). Asked of every source on its own open handle, so no answer outlives what it is
// about: a kernel driver is known by its magic number; a FUSE driver by the type of its mount
// in /proc/self/mountinfo, found by the device number, which no other file system can take
// while `fd` holds this one. Whatever is not known to lack them counts as having them: the
// rules of an update can then only narrow a copy, never widen it.
bool KeepsPermissionBits(int fd, dev_t device) {
  constexpr long kMsdosMagic = 0x4d44;  // msdos and vfat
  constexpr long kExfatMagic = 0x2011BAB0;
  constexpr long kNtfsMagic = 0x5346544e;  // the read-only ntfs driver
  constexpr long kFuseMagic = 0x65735546;
  struct statfs fileSystem;
  if (fstatfs(fd, &fileSystem) != 0) {
    return true;
  }
  const long type = static_cast<long>(fileSystem.f_type);
  if (type == kMsdosMagic || type == kExfatMagic || type == kNtfsMagic) {
    return false;
  }
  if (type != kFuseMagic) {
    return true;
  }
  // The FUSE drivers whose mounts name them; exfat-fuse and ntfs-3g mount as plain "fuse" or
  // "fuseblk" and cannot be told from drivers with bits of their own.
  static const char* const kWithoutBits[] = {"fuse.fusefat"};
  try {
    return !MountTypeIs(device, kWithoutBits, sizeof(kWithoutBits) / sizeof(kWithoutBits[0]));
  } catch (const std::bad_alloc&) {
    return true;
  }
}

// Whether a step into place in the directory `directory` (any handle) can reach the device
// before the record of the file it names: true except where a journal orders every change of
// metadata after those before it, so that a name appears only after the file that was flushed
// before the step (ext4 with a journal, XFS, Btrfs). Asked for every file on the handle of its
// own directory: the file system there is what decides, not what an earlier file was on.
// True where it cannot be told.
bool StepMayPrecedeTheFile(int directory) {
  constexpr long kExt4Magic = 0xEF53;  // also ext2 and ext3, and ext4 without a journal
  constexpr long kXfsMagic = 0x58465342;
  constexpr long kBtrfsMagic = 0x9123683E;
  if (services.hooks.flushAfterStepAlways) {
    return true;
  }
  struct statfs fileSystem;
  if (fstatfs(directory, &fileSystem) != 0) {
    return true;
  }
  const long type = static_cast<long>(fileSystem.f_type);
  if (type == kXfsMagic || type == kBtrfsMagic) {
    return false;
  }
  struct stat status;
  return type != kExt4Magic || fstat(directory, &status) != 0 || !Ext4HasJournal(status.st_dev);
}

// Whether `fd` (any handle) is on the kernel's msdos or vfat file system, which writes an entry
// of a renamed file only when the file is written back.
bool OnKernelFat(int fd) {
  constexpr long kMsdosMagic = 0x4d44;  // msdos and vfat
  struct statfs fileSystem;
  return fstatfs(fd, &fileSystem) == 0 && static_cast<long>(fileSystem.f_type) == kMsdosMagic;
}

namespace os {

void RefuseNamingUnnamedFiles(bool refuse) {
  services.hooks.namingRefused = refuse;
  ForgetDeviceFacts();
}

void ForgetDeviceFacts() {
  for (const auto& known : services.devices.byDevice) {
    if (known.second.pin >= 0) {
      close(known.second.pin);
    }
  }
  services.devices = Devices();
}

}  // namespace os

}  // namespace platform
