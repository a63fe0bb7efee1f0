// The flushes of the POSIX services: each copy is on the device before its name, the step into
// place is flushed where no journal orders it, and FlushChanges flushes each changed file
// system once. Seen through the services' flush hook, on a real file system; the kinds of file
// system that decide whether the step is flushed are also made on loop devices (as root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/file_system_os.h"
#include "platform/stamp.h"
#include "tests/loop_mount.h"
#include "tests/open_descriptors.h"
#include "tests/seen_identity.h"

namespace {

using platform::os::FlushPoint;

constexpr std::int64_t kBaseTime = 1000000000;

// What the hook saw: each flush in order, with what the target path held at that moment.
struct Seen {
  FlushPoint point;
  std::string target;
};
std::vector<Seen> flushes;
std::string watchedTarget;  // the path whose contents each flush notes
FlushPoint failingPoint = FlushPoint::kFileSystem;
bool failing = false;

std::string ContentsOf(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) {
    return "<missing>";
  }
  std::string contents;
  char block[256];
  ssize_t got;
  while ((got = read(fd, block, sizeof(block))) > 0) {
    contents.append(block, static_cast<std::size_t>(got));
  }
  close(fd);
  return contents;
}

int RecordFlush(FlushPoint point) {
  flushes.push_back({point, watchedTarget.empty() ? "" : ContentsOf(watchedTarget)});
  return failing && point == failingPoint ? EIO : 0;
}

std::vector<FlushPoint> Points() {
  std::vector<FlushPoint> points;
  for (const Seen& seen : flushes) {
    points.push_back(seen.point);
  }
  return points;
}

const std::vector<FlushPoint> kCopyOnly = {FlushPoint::kCopy};
const std::vector<FlushPoint> kCopyAndStep = {FlushPoint::kCopy, FlushPoint::kCopyAfterStep,
                                              FlushPoint::kDirectoryAfterStep};
// On the kernel's FAT: the whole file system and the file after the step, under the earliest
// stamp, then the file with its own stamp, then its directory.
const std::vector<FlushPoint> kCopyAndStepOnFat = {
    FlushPoint::kCopy, FlushPoint::kCopyAfterStep, FlushPoint::kCopyAfterStep,
    FlushPoint::kStampAfterStep, FlushPoint::kDirectoryAfterStep};

class FlushTest : public ::testing::Test {
 public:
  void SetUp() override {
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
        "/tandrel-flush-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(mkdtemp(buffer.data()), nullptr) << std::strerror(errno);
    root_ = buffer.data();
    Reset();
    platform::EndConfinement();
    platform::os::ForgetDeviceFacts();
    descriptorsBefore_ = OpenDescriptors();
    platform::os::SetFlushHook(RecordFlush);
  }

  void TearDown() override {
    platform::os::SetFlushHook(nullptr);
    platform::os::FlushAfterStepEverywhere(false);
    // Once the pair is dropped the services hold nothing open.
    platform::EndConfinement();
    // What was learned of a device lives as long as the process, with a handle that keeps it
    // true: it is forgotten too.
    platform::os::ForgetDeviceFacts();
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore_) << "descriptors left open";
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  static void Reset() {
    flushes.clear();
    watchedTarget.clear();
    failing = false;
  }

  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  void MakeFile(const std::string& path, const std::string& contents) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    close(fd);
    struct timespec times[2] = {{kBaseTime, 0}, {kBaseTime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Copies "new" from `directory`/source to `directory`/target (an add when it is missing,
  // an update otherwise), stamped, as the copier does. Returns what the commit returned.
  static int Copy(const std::string& directory, platform::ReplaceMode mode) {
    const std::string target = directory + "/target";
    const FileIdentity seen =
        mode == platform::ReplaceMode::kUpdate ? SeenIdentity(directory, "target") : 0;
    const int source = platform::OpenRegularNoFollow((directory + "/source").c_str());
    EXPECT_GT(source, 0);
    const int handle = platform::BeginReplacement(target.c_str(), source, mode, seen);
    platform::CloseFile(source);
    EXPECT_GT(handle, 0) << platform::GetLastDosError();
    if (handle <= 0) {
      return -2;
    }
    EXPECT_EQ(platform::WriteFile(handle, "new", 3), 3);
    EXPECT_EQ(platform::SetFileStamp(handle, StampFromTime(kBaseTime + 100)), 0);
    watchedTarget = target;
    const int result = platform::CommitReplacement(handle, target.c_str());
    watchedTarget.clear();
    return result;
  }

  std::vector<std::string> descriptorsBefore_;
  std::string root_;
};

TEST_F(FlushTest, EachCopyIsOnTheDeviceBeforeItsNameAndTheStepAfterItWhereNeeded) {
  static const struct {
    const char* name;
    platform::ReplaceMode mode;
    const char* before;  // the target before the copy, or null
  } cases[] = {
      {"add", platform::ReplaceMode::kAdd, nullptr},
      {"update", platform::ReplaceMode::kUpdate, "old"},
  };
  for (bool everywhere : {true, false}) {
    platform::os::FlushAfterStepEverywhere(everywhere);
    for (const auto& c : cases) {
      Reset();
      std::filesystem::remove(Path("target"));
      MakeFile(Path("source"), "new");
      if (c.before != nullptr) {
        MakeFile(Path("target"), c.before);
      }
      EXPECT_EQ(Copy(root_, c.mode), 0) << c.name;
      const std::vector<FlushPoint> points = Points();
      // The copy is flushed while the target is still what it was; the step, where it is
      // flushed, once the copy is in place.
      if (everywhere) {
        EXPECT_EQ(points, kCopyAndStep) << c.name;
      } else {
        EXPECT_TRUE(points == kCopyOnly || points == kCopyAndStep) << c.name;
      }
      ASSERT_FALSE(flushes.empty()) << c.name;
      EXPECT_EQ(flushes[0].target, c.before != nullptr ? c.before : "<missing>") << c.name;
      for (std::size_t i = 1; i < flushes.size(); ++i) {
        EXPECT_EQ(flushes[i].target, "new") << c.name;
      }
      EXPECT_EQ(ContentsOf(Path("target")), "new") << c.name;
    }
  }
}

TEST_F(FlushTest, FailedFlushIsAFailedCopy) {
  platform::os::FlushAfterStepEverywhere(true);
  static const struct {
    const char* name;
    platform::ReplaceMode mode;
    FlushPoint failing;
    const char* after;  // what the target holds afterwards
  } cases[] = {
      // Before the step: nothing is put in place, no temporary file is left.
      {"add, copy", platform::ReplaceMode::kAdd, FlushPoint::kCopy, "<missing>"},
      {"update, copy", platform::ReplaceMode::kUpdate, FlushPoint::kCopy, "old"},
      // After it: the file is in place, and the copy is reported as failed all the same.
      {"add, after the step", platform::ReplaceMode::kAdd, FlushPoint::kCopyAfterStep, "new"},
      {"update, its directory after the step", platform::ReplaceMode::kUpdate,
       FlushPoint::kDirectoryAfterStep, "new"},
  };
  for (const auto& c : cases) {
    Reset();
    std::filesystem::remove(Path("target"));
    MakeFile(Path("source"), "new");
    if (c.mode == platform::ReplaceMode::kUpdate) {
      MakeFile(Path("target"), "old");
    }
    failing = true;
    failingPoint = c.failing;
    EXPECT_EQ(Copy(root_, c.mode), -1) << c.name;
    EXPECT_EQ(ContentsOf(Path("target")), c.after) << c.name;
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(root_)) {
      names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = std::string(c.after) == "<missing>"
                                                  ? std::vector<std::string>{"source"}
                                                  : std::vector<std::string>{"source", "target"};
    EXPECT_EQ(names, expected) << c.name;
  }
}

TEST_F(FlushTest, DirectoryMadeIsFlushedWhereNeededAndRemovedWhenItCannotBe) {
  for (bool everywhere : {true, false}) {
    platform::os::FlushAfterStepEverywhere(everywhere);
    Reset();
    std::filesystem::remove(Path("made"));
    EXPECT_EQ(platform::MakeDirectory(Path("made").c_str(), nullptr), 0);
    // The new directory, then the one that holds its entry.
    const std::vector<FlushPoint> both = {FlushPoint::kMadeDirectory, FlushPoint::kMadeDirectory};
    if (everywhere) {
      EXPECT_EQ(Points(), both);
    } else {
      EXPECT_TRUE(Points().empty() || Points() == both);
    }
  }
  platform::os::FlushAfterStepEverywhere(true);
  Reset();
  failing = true;
  failingPoint = FlushPoint::kMadeDirectory;
  EXPECT_EQ(platform::MakeDirectory(Path("failed").c_str(), nullptr), -1);
  EXPECT_FALSE(std::filesystem::exists(Path("failed")));
}

TEST_F(FlushTest, PairEndFlushesEachChangedFileSystemOnceAndNothingWithoutAChange) {
  std::filesystem::create_directory(Path("a"));
  std::filesystem::create_directory(Path("b"));
  MakeFile(Path("a/source"), "new");
  platform::ConfineToTrees(Path("a").c_str(), Path("b").c_str());
  // Nothing changed: nothing is flushed.
  EXPECT_EQ(platform::FlushChanges(), 0);
  EXPECT_TRUE(Points().empty());
  // Changes in both trees on one file system: one flush of it.
  EXPECT_EQ(platform::MakeDirectory(Path("b/d").c_str(), nullptr), 0);
  EXPECT_EQ(Copy(Path("a"), platform::ReplaceMode::kAdd), 0);
  Reset();
  EXPECT_EQ(platform::FlushChanges(), 0);
  EXPECT_EQ(Points(), std::vector<FlushPoint>{FlushPoint::kFileSystem});
  // Once flushed, the changes are not flushed again.
  Reset();
  EXPECT_EQ(platform::FlushChanges(), 0);
  EXPECT_TRUE(Points().empty());
  // A flush that fails is reported, and what it held is released.
  EXPECT_EQ(platform::MakeDirectory(Path("b/e").c_str(), nullptr), 0);
  Reset();
  failing = true;
  failingPoint = FlushPoint::kFileSystem;
  EXPECT_EQ(platform::FlushChanges(), -1);
  Reset();
  EXPECT_EQ(platform::FlushChanges(), 0);
  EXPECT_TRUE(Points().empty());
  platform::EndConfinement();
}

// --- The kinds of file system, each made on a loop device

TEST_F(FlushTest, StepIsFlushedWhereNoJournalOrdersIt) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "mounting loop devices takes root";
  }
  static const struct {
    const char* name;
    const char* tool;
    const char* make;
    bool stepFlushed;
    const std::vector<FlushPoint>& points;
  } cases[] = {
      {"ext4 with a journal", "mkfs.ext4", "mkfs.ext4 -q -F", false, kCopyOnly},
      {"ext4 without a journal", "mkfs.ext4", "mkfs.ext4 -q -F -O ^has_journal", true,
       kCopyAndStep},
      // The kernel's FAT writes the new name of a rename empty until the file is written back.
      {"vfat", "mkfs.vfat", "mkfs.vfat", true, kCopyAndStepOnFat},
  };
  std::string notHere;  // the kinds that could not be made here, and why
  for (const auto& c : cases) {
    const std::string found = std::string("command -v ") + c.tool + " >/dev/null";
    if (std::system(found.c_str()) != 0) {
      notHere += std::string(" ") + c.name + ": " + c.tool + " is missing;";
      continue;
    }
    const std::string directory = Path(c.name[0] == 'v' ? "vfat" : c.stepFlushed ? "nj" : "j");
    std::filesystem::create_directory(directory);
    LoopMount mount(directory, c.make);
    if (!mount.mounted()) {
      notHere += std::string(" ") + c.name + ": the kernel could not mount it on a loop device;";
      continue;
    }
    for (platform::ReplaceMode mode :
         {platform::ReplaceMode::kAdd, platform::ReplaceMode::kUpdate}) {
      Reset();
      MakeFile(mount.point() + "/source", "new");
      if (mode == platform::ReplaceMode::kUpdate) {
        MakeFile(mount.point() + "/target", "old");
      }
      EXPECT_EQ(Copy(mount.point(), mode), 0) << c.name;
      EXPECT_EQ(Points(), c.points) << c.name;
      EXPECT_EQ(ContentsOf(mount.point() + "/target"), "new") << c.name;
    }
    Reset();
    EXPECT_EQ(platform::MakeDirectory((mount.point() + "/made").c_str(), nullptr), 0) << c.name;
    EXPECT_EQ(Points().size(), c.stepFlushed ? 2u : 0u) << c.name;
  }
  if (!notHere.empty()) {
    GTEST_SKIP() << "not checked:" << notHere;
  }
}

}  // namespace
