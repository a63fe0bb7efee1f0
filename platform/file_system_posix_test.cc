// The POSIX file-system services on a real file system, in a fresh temporary folder.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/file_system_os.h"
#include "platform/run.h"
#include "platform/stamp.h"
#include "tests/loop_mount.h"
#include "tests/open_descriptors.h"
#include "tests/seen_identity.h"

namespace {

constexpr std::int64_t kBaseTime = 1000000000;  // 2001-09-09 01:46:40 UTC

class PosixFileSystemTest : public ::testing::Test {
 public:
  void SetUp() override {
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
        "/tandrel-posix-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(mkdtemp(buffer.data()), nullptr) << std::strerror(errno);
    root_ = buffer.data();
    savedUmask_ = umask(022);
    // What an earlier case's pair held is dropped first, as the program drops it after a pair.
    platform::EndConfinement();
    platform::os::ForgetDeviceFacts();
    descriptorsBefore_ = OpenDescriptors();
  }

  void TearDown() override {
    // Once the pair is dropped the services hold nothing open: a descriptor left over is a
    // leak on the path this case took.
    platform::EndConfinement();
    // What was learned of a device lives as long as the process, with a handle that keeps it
    // true: it is forgotten too.
    platform::os::ForgetDeviceFacts();
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore_) << "descriptors left open";
    umask(savedUmask_);
    std::error_code ignored;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root_, ignored)) {
      if (item.is_directory(ignored) && !item.is_symlink(ignored)) {
        chmod(item.path().c_str(), 0700);
      }
    }
    std::filesystem::remove_all(root_, ignored);
  }

  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  void MakeDir(const std::string& relative, unsigned mode = 0755) {
    ASSERT_EQ(mkdir(Path(relative).c_str(), mode), 0) << relative << ": " << std::strerror(errno);
    ASSERT_EQ(chmod(Path(relative).c_str(), mode), 0);
  }

  void MakeFile(const std::string& relative, const std::string& contents,
                std::int64_t mtime = kBaseTime, unsigned mode = 0644) {
    int fd = open(Path(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    ASSERT_GE(fd, 0) << relative << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    close(fd);
    ASSERT_EQ(chmod(Path(relative).c_str(), mode), 0);
    SetTimes(relative, mtime, mtime);
  }

  void SetTimes(const std::string& relative, std::int64_t atime, std::int64_t mtime) {
    struct timespec times[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
        << relative << ": " << std::strerror(errno);
  }

  void MakeSymlink(const std::string& relative, const std::string& target) {
    ASSERT_EQ(symlink(target.c_str(), Path(relative).c_str()), 0) << std::strerror(errno);
  }

  void MakeFifo(const std::string& relative) {
    ASSERT_EQ(mkfifo(Path(relative).c_str(), 0644), 0) << std::strerror(errno);
  }

  std::string Contents(const std::string& relative) const {
    int fd = open(Path(relative).c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
      return "<missing>";
    }
    std::string contents;
    char block[4096];
    ssize_t got;
    while ((got = read(fd, block, sizeof(block))) > 0) {
      contents.append(block, static_cast<std::size_t>(got));
    }
    close(fd);
    return contents;
  }

  // The names in a directory as the system lists them, dots left out, sorted.
  std::vector<std::string> RawNames(const std::string& relative) const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& item : std::filesystem::directory_iterator(Path(relative), ignored)) {
      names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  struct stat Status(const std::string& relative) const {
    struct stat status;
    std::memset(&status, 0, sizeof(status));
    lstat(Path(relative).c_str(), &status);
    return status;
  }

  // Each entry of a whole search as "name attribute".
  std::vector<std::string> Search(const std::string& relative) {
    std::vector<std::string> found;
    FindRecord record;
    std::string pattern = Path(relative) + "/*.*";
    if (platform::FindFirst(pattern.c_str(), &record, kFindAllEntries) != 0) {
      return {"error " + std::to_string(platform::GetLastDosError())};
    }
    do {
      found.push_back(std::string(record.name) + " " + std::to_string(record.attribute));
    } while (platform::FindNext(&record) == 0);
    return found;
  }

  // Starts a replacement of `target` from the source file `source` and writes `contents`.
  int StartReplacement(const std::string& source, const std::string& target,
                       platform::ReplaceMode mode, const std::string& contents) {
    int sourceHandle = platform::OpenRegularNoFollow(Path(source).c_str());
    EXPECT_GT(sourceHandle, 0) << source;
    int handle = platform::BeginReplacement(Path(target).c_str(), sourceHandle, mode, 0);
    if (handle > 0) {
      EXPECT_EQ(platform::WriteFile(handle, contents.data(), contents.size()),
                static_cast<long>(contents.size()));
    }
    platform::CloseFile(sourceHandle);
    return handle;
  }

  std::string root_;
  mode_t savedUmask_ = 022;
  std::vector<std::string> descriptorsBefore_;
};

// --- Directory search

TEST_F(PosixFileSystemTest, SearchListsDirectoriesAndFilesInByteOrder) {
  MakeDir("d");
  MakeFile("d/b", "");
  MakeFile("d/B", "");
  MakeFile("d/a.txt", "");
  MakeFile("d/_u", "");
  MakeFile("d/Z", "");
  MakeFile("d/\xC3\xA9", "");
  MakeFile("d/ro", "", kBaseTime, 0444);
  MakeDir("d/sub");
  MakeDir("d/closed", 0);
  MakeSymlink("d/link", "b");
  MakeSymlink("d/dirlink", "sub");
  MakeSymlink("d/dangling", "nowhere");
  MakeFifo("d/fifo");
  EXPECT_EQ(Search("d"),
            (std::vector<std::string>{". 16", ".. 16", "B 0", "Z 0", "_u 0", "a.txt 0", "b 0",
                                      "closed 16", "ro 1", "sub 16", "\xC3\xA9 0"}));
}

TEST_F(PosixFileSystemTest, SearchRecordCarriesTheModificationStamp) {
  MakeDir("d");
  MakeFile("d/f", "12345", kBaseTime + 1);
  FindRecord record;
  ASSERT_EQ(platform::FindFirst(Path("d/*.*").c_str(), &record, kFindAllEntries), 0);
  while (std::strcmp(record.name, "f") != 0) {
    ASSERT_EQ(platform::FindNext(&record), 0);
  }
  // Copied out first: the fields of the packed record may be unaligned.
  const std::uint16_t date = record.date;
  const std::uint16_t time = record.time;
  const std::uint32_t size = record.size;
  EXPECT_EQ(date, 0x2B29);  // 2001-09-09
  EXPECT_EQ(time, 0x0DD4);  // 01:46:40
  EXPECT_EQ(size, 5u);
  platform::FindClose(&record);
}

TEST_F(PosixFileSystemTest, SearchFailuresTellMissingFromThroughAFile) {
  MakeDir("d");
  MakeFile("file", "not a directory");
  static const struct {
    const char* name;
    const char* pattern;
    int error;
  } cases[] = {
      {"missing directory", "missing/*.*", kDosFileNotFound},
      {"missing parent", "missing/deeper/*.*", kDosFileNotFound},
      {"a file", "file/*.*", kDosPathNotFound},
      {"through a file", "file/sub/*.*", kDosPathNotFound},
  };
  for (const auto& c : cases) {
    FindRecord record;
    EXPECT_EQ(platform::FindFirst(Path(c.pattern).c_str(), &record, kFindAllEntries), -1) << c.name;
    EXPECT_EQ(platform::GetLastDosError(), c.error) << c.name;
  }
}

TEST_F(PosixFileSystemTest, UnreadableDirectoryIsAnotherError) {
  MakeDir("locked", 0);
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  const std::string pattern = Path("locked/*.*");
  auto searchError = [&pattern]() {
    FindRecord record;
    return platform::FindFirst(pattern.c_str(), &record, kFindAllEntries) == 0
               ? 0
               : platform::GetLastDosError();
  };
  int error = 0;
  if (geteuid() != 0) {
    error = searchError();
  } else {
    // Root reads any directory: the search is made by an ordinary user in a child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
          setresuid(65534, 65534, 65534) != 0) {
        _exit(255);
      }
      _exit(searchError());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    error = WEXITSTATUS(status);
    if (error == 255) {
      GTEST_SKIP() << "cannot switch to uid 65534";
    }
  }
  EXPECT_NE(error, 0);
  EXPECT_NE(error, kDosFileNotFound);
  EXPECT_NE(error, kDosPathNotFound);
  EXPECT_NE(error, kDosNoMoreFiles);
}

TEST_F(PosixFileSystemTest, SeveralSearchesRunAtOnce) {
  MakeDir("one");
  MakeDir("two");
  MakeDir("three");
  for (const char* name : {"1a", "1b", "1c"}) {
    MakeFile(std::string("one/") + name, "");
  }
  for (const char* name : {"2a", "2b"}) {
    MakeFile(std::string("two/") + name, "");
  }
  MakeFile("three/3a", "");
  FindRecord one;
  FindRecord two;
  FindRecord three;
  ASSERT_EQ(platform::FindFirst(Path("one/*.*").c_str(), &one, kFindAllEntries), 0);
  ASSERT_EQ(platform::FindFirst(Path("two/*.*").c_str(), &two, kFindAllEntries), 0);
  ASSERT_EQ(platform::FindFirst(Path("three/*.*").c_str(), &three, kFindAllEntries), 0);
  platform::FindClose(&three);  // left unfinished: released without disturbing the others
  std::vector<std::string> seenOne = {one.name};
  std::vector<std::string> seenTwo = {two.name};
  bool moreOne = true;
  bool moreTwo = true;
  while (moreOne || moreTwo) {
    if (moreOne && (moreOne = platform::FindNext(&one) == 0)) {
      seenOne.push_back(one.name);
    }
    if (moreTwo && (moreTwo = platform::FindNext(&two) == 0)) {
      seenTwo.push_back(two.name);
    }
  }
  EXPECT_EQ(seenOne, (std::vector<std::string>{".", "..", "1a", "1b", "1c"}));
  EXPECT_EQ(seenTwo, (std::vector<std::string>{".", "..", "2a", "2b"}));
  // A finished search stays finished, and closing it does nothing.
  EXPECT_EQ(platform::FindNext(&one), -1);
  EXPECT_EQ(platform::GetLastDosError(), kDosNoMoreFiles);
  platform::FindClose(&one);
  platform::FindClose(&two);
}

// The id of a process that has ended.
pid_t EndedProcess() {
  pid_t child = fork();
  if (child == 0) {
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  return child;
}

// `tag` in the 16 hexadecimal digits of a temporary name.
std::string TagText(std::uint64_t tag) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(tag));
  return text;
}

TEST_F(PosixFileSystemTest, OnlyNamesOfTheTemporaryFormAreHiddenAndOnlyThoseOfEndedRunsRemoved) {
  const std::string here = ".tandrel-partial-" + TagText(platform::os::HostTag()) + "-";
  const std::string elsewhere =
      ".tandrel-partial-" + TagText(platform::os::HostTag() ^ 0x10000) + "-";
  const std::string endedProcess = std::to_string(EndedProcess());
  const std::string ended = here + endedProcess + "-1";
  // Kept: a run of this host still going, a run of another host (another machine on a shared
  // disk, another PID namespace) whose process id means nothing here, and the form of earlier
  // versions, which does not tell the host.
  const std::vector<std::string> others = {
      here + std::to_string(getppid()) + "-7",
      elsewhere + endedProcess + "-1",
      ".tandrel-partial-" + endedProcess + "-1",
      ".tandrel-partial-" + std::to_string(getppid()) + "-2",
  };
  MakeDir("d");
  MakeFile("d/" + ended, "half a copy");
  for (const std::string& name : others) {
    MakeFile("d/" + name, "a copy another run may be making");
  }
  MakeDir("d/.tandrel-partial-dir");
  // The user's own files, however much they look like ours.
  const std::string tag = TagText(platform::os::HostTag());
  const std::vector<std::string> usersFiles = {
      ".tandrel-partial-notes.txt",
      ".tandrel-partial-",
      ".tandrel-partial-12",
      ".tandrel-partial-12-",
      ".tandrel-partial-012-1",
      ".tandrel-partial-12-01",
      ".tandrel-partial-12-3.bak",
      ".tandrel-partial-12-3-4",
      "x.tandrel-partial-12-3",
      here + "12-",
      here + "012-1",
      here + "12-3-4",
      here + "12",
      ".tandrel-partial-" + tag.substr(1) + "-12-3",
      ".tandrel-partial-A" + tag.substr(1) + "-12-3",
  };
  for (const std::string& name : usersFiles) {
    MakeFile("d/" + name, "mine");
  }
  MakeFile("d/keep", "");
  std::vector<std::string> listed = {". 16", ".. 16"};
  std::vector<std::string> remaining = others;
  for (const std::string& name : usersFiles) {
    listed.push_back(name + " 0");
    remaining.push_back(name);
  }
  listed.push_back(".tandrel-partial-dir 16");
  remaining.push_back(".tandrel-partial-dir");
  listed.push_back("keep 0");
  remaining.push_back("keep");
  std::sort(listed.begin(), listed.end());
  std::sort(remaining.begin(), remaining.end());
  EXPECT_EQ(Search("d"), listed);
  EXPECT_EQ(RawNames("d"), remaining);
}

TEST_F(PosixFileSystemTest, TemporaryNamesCarryThisHostAndProcess) {
  const std::string name = platform::NewTemporaryName();
  bool tagged = false;
  std::uint64_t tag = 0;
  unsigned long processId = 0;
  ASSERT_TRUE(platform::IsTemporaryName(name.c_str(), &tagged, &tag, &processId)) << name;
  EXPECT_TRUE(tagged);
  EXPECT_EQ(tag, platform::os::HostTag());
  EXPECT_EQ(processId, static_cast<unsigned long>(getpid()));
  EXPECT_NE(platform::NewTemporaryName(), name);
  // A process in another PID namespace has another tag: its process ids are not ours.
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    if (unshare(CLONE_NEWPID) != 0) {
      _exit(2);
    }
    pid_t grandchild = fork();
    if (grandchild == 0) {
      const std::uint64_t inner = platform::os::HostTag();
      _exit(write(channel[1], &inner, sizeof(inner)) == sizeof(inner) ? 0 : 1);
    }
    int status = 0;
    waitpid(grandchild, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  close(channel[1]);
  std::uint64_t inner = 0;
  const bool got = read(channel[0], &inner, sizeof(inner)) == sizeof(inner);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
    GTEST_SKIP() << "no PID namespace can be made here (unshare refused)";
  }
  ASSERT_TRUE(got);
  EXPECT_NE(inner, 0u);
  EXPECT_NE(inner, platform::os::HostTag());
}

// --- Stamps

TEST_F(PosixFileSystemTest, StampIsTheModificationTimeInUtcFlooredAndClamped) {
  static const struct {
    const char* name;
    std::int64_t mtime;
    std::uint16_t date;
    std::uint16_t time;
  } cases[] = {
      {"2001-09-09 01:46:40", kBaseTime, 0x2B29, 0x0DD4},
      {"odd second floored", kBaseTime + 1, 0x2B29, 0x0DD4},
      {"leap day noon", 951825600, 0x285D, 0x6000},
      {"first instant", 315532800, 0x0021, 0x0000},
      {"1970 clamped", 0, 0x0021, 0x0000},
      {"before 1970 clamped", -86400, 0x0021, 0x0000},
      {"last instant", 4354819198, 0xFF9F, 0xBF7D},
      {"last second clamped", 4354819199, 0xFF9F, 0xBF7D},
      {"2200 clamped", 7258118400, 0xFF9F, 0xBF7D},
  };
  static const char* const zones[] = {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "NPT-5:45"};
  const char* savedZone = std::getenv("TZ");
  const std::string saved = savedZone != nullptr ? savedZone : "";
  for (const char* zone : zones) {
    setenv("TZ", zone, 1);
    tzset();
    for (const auto& c : cases) {
      MakeFile("f", "");
      SetTimes("f", kBaseTime, c.mtime);
      int handle = platform::OpenRegularNoFollow(Path("f").c_str());
      ASSERT_GT(handle, 0);
      FileStamp stamp{};
      EXPECT_EQ(platform::GetFileStamp(handle, &stamp), 0);
      platform::CloseFile(handle);
      EXPECT_EQ(stamp.date, c.date) << c.name << " in " << zone;
      EXPECT_EQ(stamp.time, c.time) << c.name << " in " << zone;
    }
  }
  if (savedZone != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(PosixFileSystemTest, SetStampSetsTheModificationTimeAndLeavesAccessTime) {
  static const struct {
    const char* name;
    FileStamp stamp;
    std::int64_t mtime;
  } cases[] = {
      {"2001-09-09 01:46:40", {0x0DD4, 0x2B29}, kBaseTime},
      {"leap day noon", {0x6000, 0x285D}, 951825600},
      {"first instant", {0x0000, 0x0021}, 315532800},
      {"last instant", {0xBF7D, 0xFF9F}, 4354819198},
  };
  const std::int64_t accessTime = kBaseTime - 12345;
  for (const auto& c : cases) {
    MakeFile("f", "contents", kBaseTime + 500);
    SetTimes("f", accessTime, kBaseTime + 500);
    int handle = platform::OpenRegularNoFollow(Path("f").c_str());
    ASSERT_GT(handle, 0);
    EXPECT_EQ(platform::SetFileStamp(handle, c.stamp), 0) << c.name;
    FileStamp back{};
    EXPECT_EQ(platform::GetFileStamp(handle, &back), 0) << c.name;
    platform::CloseFile(handle);
    EXPECT_EQ(back.date, c.stamp.date) << c.name;
    EXPECT_EQ(back.time, c.stamp.time) << c.name;
    struct stat status = Status("f");
    EXPECT_EQ(status.st_mtim.tv_sec, c.mtime) << c.name;
    EXPECT_EQ(status.st_mtim.tv_nsec, 0) << c.name;
    EXPECT_EQ(status.st_atim.tv_sec, accessTime) << c.name;
  }
}

// --- Replacement

TEST_F(PosixFileSystemTest, AddGetsTheSourceBitsPlusOwnerWriteUnderTheUmask) {
  static const struct {
    const char* name;
    unsigned sourceMode;
    mode_t umask;
    unsigned expected;
  } cases[] = {
      {"ordinary", 0644, 022, 0644},
      {"read-only", 0444, 022, 0644},
      {"private", 0600, 0, 0600},
      {"umask", 0666, 077, 0600},
      {"executable", 0755, 002, 0755},
      {"set-user-ID, set-group-ID and sticky dropped", 07755, 0, 0755},
  };
  for (const auto& c : cases) {
    MakeFile("source", "s", kBaseTime, c.sourceMode);
    umask(c.umask);
    int handle = StartReplacement("source", "target", platform::ReplaceMode::kAdd, "new");
    ASSERT_GT(handle, 0) << c.name;
    EXPECT_EQ(platform::CommitReplacement(handle, Path("target").c_str()), 0) << c.name;
    umask(022);
    EXPECT_EQ(Contents("target"), "new") << c.name;
    EXPECT_EQ(Status("target").st_mode & 07777, c.expected) << c.name;
    EXPECT_EQ(RawNames(""), (std::vector<std::string>{"source", "target"})) << c.name;
    unlink(Path("target").c_str());
    unlink(Path("source").c_str());
  }
}

TEST_F(PosixFileSystemTest, ReplacementIsUnseenUntilCommitted) {
  MakeDir("d");
  MakeFile("d/source", "s");
  MakeFile("d/old", "old contents");
  for (platform::ReplaceMode mode : {platform::ReplaceMode::kAdd, platform::ReplaceMode::kUpdate}) {
    const char* target = mode == platform::ReplaceMode::kAdd ? "d/new" : "d/old";
    int handle = StartReplacement("d/source", target, mode, "replacement");
    ASSERT_GT(handle, 0);
    EXPECT_EQ(Search("d"), (std::vector<std::string>{". 16", ".. 16", "old 0", "source 0"}));
    EXPECT_EQ(Contents("d/old"), "old contents");
    EXPECT_EQ(Contents("d/new"), "<missing>");
    platform::AbandonReplacement(handle);
    EXPECT_EQ(RawNames("d"), (std::vector<std::string>{"old", "source"}));
    EXPECT_EQ(Contents("d/old"), "old contents");
  }
}

TEST_F(PosixFileSystemTest, AddNeverReplacesWhatIsThere) {
  MakeDir("outside");
  MakeFile("outside/victim", "keep me");
  MakeFile("source", "s");
  static const struct {
    const char* name;
    char kind;  // 'f' file, 'l' link to outside, 'x' dangling link, 'p' FIFO, 'd' directory
    bool madeAfterBegin;
  } cases[] = {
      {"file", 'f', false},
      {"link to a file outside", 'l', false},
      {"dangling link", 'x', false},
      {"FIFO", 'p', false},
      {"directory", 'd', false},
      {"file made since the copy began", 'f', true},
      {"link made since the copy began", 'l', true},
  };
  for (const auto& c : cases) {
    auto occupy = [&]() {
      switch (c.kind) {
        case 'f':
          MakeFile("target", "occupant");
          break;
        case 'l':
          MakeSymlink("target", "outside/victim");
          break;
        case 'x':
          MakeSymlink("target", "outside/nothing");
          break;
        case 'p':
          MakeFifo("target");
          break;
        case 'd':
          MakeDir("target");
          break;
      }
    };
    if (!c.madeAfterBegin) {
      occupy();
    }
    int handle = StartReplacement("source", "target", platform::ReplaceMode::kAdd, "new contents");
    if (c.madeAfterBegin) {
      occupy();
    }
    if (handle > 0) {
      EXPECT_EQ(platform::CommitReplacement(handle, Path("target").c_str()), -1) << c.name;
    }
    const mode_t type = c.kind == 'f'   ? S_IFREG
                        : c.kind == 'p' ? S_IFIFO
                        : c.kind == 'd' ? S_IFDIR
                                        : S_IFLNK;
    EXPECT_EQ(Status("target").st_mode & S_IFMT, type) << c.name;
    if (c.kind == 'f') {
      EXPECT_EQ(Contents("target"), "occupant") << c.name;
    }
    EXPECT_EQ(Contents("outside/victim"), "keep me") << c.name;
    EXPECT_EQ(Contents("outside/nothing"), "<missing>") << c.name;
    EXPECT_EQ(RawNames(""), (std::vector<std::string>{"outside", "source", "target"})) << c.name;
    std::filesystem::remove_all(Path("target"));
  }
}

TEST_F(PosixFileSystemTest, UpdateKeepsTheTargetBitsLessWhatTheSourceDenies) {
  // Both files belong to whoever runs the test, so only the bits decide.
  static const struct {
    const char* name;
    unsigned sourceMode;
    unsigned targetMode;
    unsigned expected;
  } cases[] = {
      {"narrower target", 0755, 0640, 0640},
      {"wider target", 0600, 0666, 0600},
      {"group may read, others may not", 0640, 0666, 0640},
      {"the owner's bits stay the target's", 0444, 0755, 0744},
      {"set-group-ID target from a source without it", 0644, 02755, 0744},
      {"set-user-ID target from a source without it", 0755, 04755, 0755},
      {"set-user-ID on both", 04755, 04755, 04755},
      {"set-group-ID on both", 02755, 02750, 02750},
      {"set-user-ID only in the source", 04755, 0755, 0755},
      {"sticky target", 0644, 01644, 01644},
  };
  for (const auto& c : cases) {
    MakeFile("source", "s", kBaseTime, c.sourceMode);
    MakeFile("target", "old and longer", kBaseTime, c.targetMode);
    int handle = StartReplacement("source", "target", platform::ReplaceMode::kUpdate, "new");
    ASSERT_GT(handle, 0) << c.name;
    EXPECT_EQ(platform::CommitReplacement(handle, Path("target").c_str()), 0) << c.name;
    EXPECT_EQ(Contents("target"), "new") << c.name;
    EXPECT_EQ(Status("target").st_mode & 07777, c.expected) << c.name;
    EXPECT_EQ(RawNames(""), (std::vector<std::string>{"source", "target"})) << c.name;
    unlink(Path("target").c_str());
    unlink(Path("source").c_str());
  }
}

TEST_F(PosixFileSystemTest, UpdateAsRootKeepsTheTargetOwnerOnlyWhereItMayReadTheSource) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "files of other owners can only be made as root";
  }
  constexpr unsigned kUser = 65534;  // someone other than root
  constexpr unsigned kOtherUser = 65533;
  constexpr unsigned kGroup = 65534;
  constexpr unsigned kOtherGroup = 100;
  static const struct {
    const char* name;
    unsigned sourceMode, sourceUid, sourceGid;
    unsigned targetMode, targetUid, targetGid;
    unsigned expectedMode, expectedUid, expectedGid;
  } cases[] = {
      {"planted target beside a private source", 0600, 0, 0, 0644, kUser, kGroup, 0600, 0, 0},
      {"the same owner keeps a private file", 0600, kUser, kGroup, 0644, kUser, kGroup, 0600, kUser,
       kGroup},
      {"root's target stays root's", 0600, kUser, kGroup, 0644, 0, 0, 0600, 0, 0},
      {"a source everyone may read", 0644, 0, 0, 0664, kUser, kGroup, 0644, kUser, kGroup},
      {"a source only its group may read", 0640, 0, kOtherGroup, 0640, kUser, kOtherGroup, 0640, 0,
       0},
      {"a source its owner may not read", 0044, kUser, kGroup, 0644, kUser, kGroup, 0644, 0, 0},
      {"the same group may read", 0640, kUser, kOtherGroup, 0660, kUser, kOtherGroup, 0640, kUser,
       kOtherGroup},
      {"another group may read the copy", 0640, kUser, kOtherGroup, 0640, kUser, kGroup, 0640, 0,
       0},
      {"another group may not read the copy", 0600, kUser, kOtherGroup, 0600, kUser, kGroup, 0600,
       kUser, kGroup},
      {"set-user-ID root target from a user's file", 0755, kUser, kGroup, 04755, 0, 0, 0755, 0, 0},
      {"set-user-ID root target from a user's set-user-ID file", 04755, kUser, kGroup, 04755, 0, 0,
       0755, 0, 0},
      {"set-user-ID root target from root's set-user-ID file", 04755, 0, 0, 04755, 0, 0, 04755, 0,
       0},
      {"a user's set-user-ID file from his own", 04755, kUser, kGroup, 04755, kUser, kGroup, 04755,
       kUser, kGroup},
      {"set-group-ID file from the same owner in another group", 02755, kUser, kOtherGroup, 02755,
       kUser, kGroup, 0755, kUser, kGroup},
      {"set-group-ID file from the same owner and group", 02755, kUser, kOtherGroup, 02755, kUser,
       kOtherGroup, 02755, kUser, kOtherGroup},
      {"set-user-ID target whose owner may not read the source", 04700, kUser, kGroup, 04755,
       kOtherUser, kGroup, 0700, 0, 0},
  };
  for (const auto& c : cases) {
    MakeFile("source", "s", kBaseTime, 0600);
    ASSERT_EQ(chown(Path("source").c_str(), c.sourceUid, c.sourceGid), 0) << c.name;
    ASSERT_EQ(chmod(Path("source").c_str(), c.sourceMode), 0) << c.name;
    MakeFile("target", "old and longer", kBaseTime, 0600);
    ASSERT_EQ(chown(Path("target").c_str(), c.targetUid, c.targetGid), 0) << c.name;
    ASSERT_EQ(chmod(Path("target").c_str(), c.targetMode), 0) << c.name;
    int handle = StartReplacement("source", "target", platform::ReplaceMode::kUpdate, "new");
    ASSERT_GT(handle, 0) << c.name;
    EXPECT_EQ(platform::CommitReplacement(handle, Path("target").c_str()), 0) << c.name;
    EXPECT_EQ(Contents("target"), "new") << c.name;
    const struct stat after = Status("target");
    EXPECT_EQ(after.st_mode & 07777, c.expectedMode) << c.name;
    EXPECT_EQ(after.st_uid, c.expectedUid) << c.name;
    EXPECT_EQ(after.st_gid, c.expectedGid) << c.name;
    unlink(Path("target").c_str());
    unlink(Path("source").c_str());
  }
}

TEST_F(PosixFileSystemTest, UpdateRefusesWhatIsNotAWritableFile) {
  MakeDir("outside");
  MakeFile("outside/victim", "keep me", kBaseTime, 0644);
  MakeFile("source", "s");
  static const struct {
    const char* name;
    char kind;  // 'f' file with `mode`, 'l' link to a writable file, 'p' FIFO, 'd' directory
    unsigned mode;
  } cases[] = {
      {"read-only file", 'f', 0444},
      {"read and execute only", 'f', 0555},
      {"others may write", 'f', 0466},
      {"no bits at all", 'f', 0},
      {"link to a writable file", 'l', 0},
      {"FIFO", 'p', 0},
      {"directory", 'd', 0755},
  };
  for (const auto& c : cases) {
    switch (c.kind) {
      case 'f':
        MakeFile("target", "occupant", kBaseTime, c.mode);
        break;
      case 'l':
        MakeSymlink("target", "outside/victim");
        break;
      case 'p':
        MakeFifo("target");
        break;
      case 'd':
        MakeDir("target", c.mode);
        break;
    }
    const struct stat before = Status("target");
    int handle =
        StartReplacement("source", "target", platform::ReplaceMode::kUpdate, "new contents");
    if (handle > 0) {
      ADD_FAILURE() << c.name << ": replacement begun";
      platform::CommitReplacement(handle, Path("target").c_str());
    }
    const struct stat after = Status("target");
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << c.name;
    if (c.kind == 'f' && (geteuid() == 0 || (c.mode & 0400) != 0)) {
      EXPECT_EQ(Contents("target"), "occupant") << c.name;
    }
    EXPECT_EQ(Contents("outside/victim"), "keep me") << c.name;
    EXPECT_EQ(RawNames(""), (std::vector<std::string>{"outside", "source", "target"})) << c.name;
    chmod(Path("target").c_str(), 0700);
    std::filesystem::remove_all(Path("target"));
  }
}

TEST_F(PosixFileSystemTest, UpdateOfATargetThatHasGoneFails) {
  MakeFile("source", "s", kBaseTime, 0444);
  EXPECT_EQ(StartReplacement("source", "target", platform::ReplaceMode::kUpdate, "new"), -1);
  EXPECT_EQ(RawNames(""), (std::vector<std::string>{"source"}));
}

// --- Opening a source

TEST_F(PosixFileSystemTest, SourceMustBeAnOrdinaryFile) {
  MakeFile("file", "contents");
  MakeSymlink("link", "file");
  MakeSymlink("dangling", "nowhere");
  MakeFifo("fifo");  // no writer: an open that waits would never return
  MakeDir("dir");
  static const struct {
    const char* name;
    const char* path;
    bool opens;
  } cases[] = {
      {"ordinary file", "file", true},      {"link to a file", "link", false},
      {"dangling link", "dangling", false}, {"FIFO", "fifo", false},
      {"directory", "dir", false},          {"missing", "missing", false},
  };
  for (const auto& c : cases) {
    int handle = platform::OpenRegularNoFollow(Path(c.path).c_str());
    if (c.opens) {
      EXPECT_GT(handle, 0) << c.name;
      char byte = 0;
      EXPECT_EQ(platform::ReadFile(handle, &byte, 1), 1) << c.name;
      EXPECT_EQ(byte, 'c') << c.name;
      platform::CloseFile(handle);
    } else {
      EXPECT_EQ(handle, -1) << c.name;
    }
  }
  EXPECT_EQ(platform::OpenRegularNoFollow(Path("missing").c_str()), -1);
  EXPECT_EQ(platform::GetLastDosError(), kDosFileNotFound);
}

TEST_F(PosixFileSystemTest, MakeDirectoryTakesTheSourceBitsUnderTheUmaskAndNeverReplaces) {
  static const struct {
    const char* name;
    unsigned sourceMode;  // 0: no source
    mode_t umask;
    unsigned expected;
  } cases[] = {
      {"private source", 0700, 022, 0700},
      {"ordinary source", 0755, 022, 0755},
      {"group may enter", 0750, 0, 0750},
      {"open source, umask 027", 0777, 027, 0750},
      {"read-only source gets owner write", 0555, 022, 0755},
      {"owner may only read", 0400, 0, 0700},
      {"sticky source", 01777, 0, 01777},
      {"set-group-ID source", 02750, 0, 0750},
      {"no source", 0, 027, 0750},
  };
  for (const auto& c : cases) {
    if (c.sourceMode != 0) {
      MakeDir("source", c.sourceMode);
    }
    umask(c.umask);
    EXPECT_EQ(platform::MakeDirectory(Path("d").c_str(),
                                      c.sourceMode != 0 ? Path("source").c_str() : nullptr),
              0)
        << c.name;
    umask(022);
    EXPECT_EQ(Status("d").st_mode & 07777, c.expected) << c.name;
    rmdir(Path("d").c_str());
    rmdir(Path("source").c_str());
  }
  MakeDir("source");
  MakeDir("d");
  EXPECT_EQ(platform::MakeDirectory(Path("d").c_str(), Path("source").c_str()), -1);
  MakeFile("f", "");
  EXPECT_EQ(platform::MakeDirectory(Path("f").c_str(), Path("source").c_str()), -1);
  EXPECT_EQ(platform::MakeDirectory(Path("missing/d").c_str(), Path("source").c_str()), -1);
  // A source that is not a directory, or has gone, gives no directory at all.
  EXPECT_EQ(platform::MakeDirectory(Path("e").c_str(), Path("f").c_str()), -1);
  EXPECT_EQ(platform::MakeDirectory(Path("e").c_str(), Path("gone").c_str()), -1);
  EXPECT_EQ(Status("e").st_mode, 0u);
}

// --- Confinement below the roots of a pair

// Everything below `relative` as "path contents mtime" lines (directories without contents),
// links not followed.
std::vector<std::string> Listing(const std::string& root) {
  std::vector<std::string> lines;
  std::error_code ignored;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root, ignored)) {
    struct stat status;
    lstat(item.path().c_str(), &status);
    std::string line = item.path().string().substr(root.size()) + " " +
                       std::to_string(status.st_mtime) + " " + std::to_string(status.st_mode);
    if (S_ISREG(status.st_mode)) {
      std::FILE* file = std::fopen(item.path().c_str(), "rb");
      char block[256];
      std::size_t got = std::fread(block, 1, sizeof(block), file);
      std::fclose(file);
      line += " " + std::string(block, got);
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class PosixConfinementTest : public PosixFileSystemTest {
 public:
  // tree/sub holds "secret" and "deeper/"; outside holds the same names with other contents.
  void MakeTrees() {
    MakeDir("tree");
    MakeDir("tree/sub");
    MakeDir("tree/sub/deeper");
    MakeFile("tree/sub/secret", "inside", kBaseTime);
    MakeFile("tree/source", "source bytes", kBaseTime + 100);
    MakeDir("outside");
    MakeDir("outside/deeper");
    MakeFile("outside/secret", "SECRET", kBaseTime);
    MakeFile("outside/deeper/secret", "SECRET", kBaseTime);
  }

  // What a racer does: the subdirectory goes aside and a link to the outside takes its name.
  void SwapInLink() {
    ASSERT_EQ(rename(Path("tree/sub").c_str(), Path("tree/sub.real").c_str()), 0);
    MakeSymlink("tree/sub", Path("outside"));
  }

  // Opens the file at `relative` as a source and closes it again; the open's result.
  int OpenSource(const char* relative) {
    int handle = platform::OpenRegularNoFollow(Path(relative).c_str());
    if (handle > 0) {
      platform::CloseFile(handle);
    }
    return handle;
  }

  // Puts a copy of tree/source at `relative`: the result of the first call that fails, else
  // the commit's.
  int CopySourceTo(const char* relative, platform::ReplaceMode mode) {
    int source = platform::OpenRegularNoFollow(Path("tree/source").c_str());
    int handle = platform::BeginReplacement(Path(relative).c_str(), source, mode, 0);
    platform::CloseFile(source);
    return handle > 0 ? platform::CommitReplacement(handle, Path(relative).c_str()) : handle;
  }
};

TEST_F(PosixConfinementTest, NoServiceFollowsALinkSwappedInBelowARoot) {
  static const struct {
    const char* name;
    // Calls the service on paths through tree/sub; returns its result.
    int (*call)(PosixConfinementTest* test);
  } cases[] = {
      {"search",
       [](PosixConfinementTest* t) {
         FindRecord record;
         return platform::FindFirst(t->Path("tree/sub/*.*").c_str(), &record, kFindAllEntries);
       }},
      {"search below",
       [](PosixConfinementTest* t) {
         FindRecord record;
         return platform::FindFirst(t->Path("tree/sub/deeper/*.*").c_str(), &record,
                                    kFindAllEntries);
       }},
      {"make directory",
       [](PosixConfinementTest* t) {
         return platform::MakeDirectory(t->Path("tree/sub/new").c_str(), nullptr);
       }},
      {"make directory from a source below",
       [](PosixConfinementTest* t) {
         return platform::MakeDirectory(t->Path("tree/new").c_str(),
                                        t->Path("tree/sub/deeper").c_str());
       }},
      {"open a source", [](PosixConfinementTest* t) { return t->OpenSource("tree/sub/secret"); }},
      {"add",
       [](PosixConfinementTest* t) {
         return t->CopySourceTo("tree/sub/added", platform::ReplaceMode::kAdd);
       }},
      {"update",
       [](PosixConfinementTest* t) {
         return t->CopySourceTo("tree/sub/secret", platform::ReplaceMode::kUpdate);
       }},
  };
  for (bool walk : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = std::string(c.name) + (walk ? " (component walk)" : "");
      MakeTrees();
      const std::vector<std::string> outsideBefore = Listing(Path("outside"));
      platform::os::UseComponentWalk(walk);
      platform::ConfineToTrees(Path("tree").c_str(), Path("other").c_str());
      SwapInLink();
      EXPECT_EQ(c.call(this), -1) << what;
      const int error = platform::GetLastDosError();
      EXPECT_TRUE(error == kDosPathNotFound || error == kDosFileNotFound) << what << ": " << error;
      platform::EndConfinement();
      platform::os::UseComponentWalk(false);
      EXPECT_EQ(Listing(Path("outside")), outsideBefore) << what;
      std::filesystem::remove_all(Path("tree"));
      std::filesystem::remove_all(Path("outside"));
    }
  }
}

// The directory the copy was begun in is no longer at its path: the copy goes nowhere, neither
// behind the link nor into the directory that was moved.
TEST_F(PosixConfinementTest, ReplacementBegunBeforeTheSwapIsPutNowhere) {
  MakeTrees();
  const std::vector<std::string> outsideBefore = Listing(Path("outside"));
  platform::ConfineToTrees(Path("tree").c_str(), nullptr);
  int source = platform::OpenRegularNoFollow(Path("tree/source").c_str());
  int handle = platform::BeginReplacement(Path("tree/sub/added").c_str(), source,
                                          platform::ReplaceMode::kAdd, 0);
  ASSERT_GT(handle, 0);
  platform::CloseFile(source);
  ASSERT_EQ(platform::WriteFile(handle, "new", 3), 3);
  ASSERT_EQ(platform::SetFileStamp(handle, StampFromTime(kBaseTime)), 0);
  SwapInLink();
  EXPECT_EQ(platform::CommitReplacement(handle, Path("tree/sub/added").c_str()), -1);
  platform::EndConfinement();
  EXPECT_EQ(Listing(Path("outside")), outsideBefore);
  EXPECT_EQ(Contents("tree/sub.real/added"), "<missing>");
  for (const std::string& name : Listing(Path("tree/sub.real"))) {
    EXPECT_EQ(name.find(".tandrel-partial-"), std::string::npos) << name;
  }
}

TEST_F(PosixConfinementTest, RootsMayBeReachedThroughLinksAndPathsOutsideThemAreUsedAsGiven) {
  MakeTrees();
  MakeSymlink("treelink", Path("tree"));
  platform::ConfineToTrees(Path("treelink").c_str(), Path("tree/").c_str());
  FindRecord record;
  EXPECT_EQ(platform::FindFirst(Path("treelink/sub/*.*").c_str(), &record, kFindAllEntries), 0);
  platform::FindClose(&record);
  // A root given with its separator confines as well.
  SwapInLink();
  EXPECT_EQ(platform::FindFirst(Path("tree/sub/*.*").c_str(), &record, kFindAllEntries), -1);
  // The outside is no root: the caller's own path, links and all.
  EXPECT_EQ(platform::FindFirst(Path("outside/*.*").c_str(), &record, kFindAllEntries), 0);
  platform::FindClose(&record);
  platform::EndConfinement();
}

TEST_F(PosixConfinementTest, DirectoryMovedAwayBetweenTwoCallsTakesNoLaterCallWithIt) {
  static const struct {
    const char* name;
    // Calls the service on a path in tree/sub; returns its result.
    int (*call)(PosixConfinementTest* test);
  } calls[] = {
      {"make directory",
       [](PosixConfinementTest* t) {
         return platform::MakeDirectory(t->Path("tree/sub/made").c_str(), nullptr);
       }},
      {"open source", [](PosixConfinementTest* t) { return t->OpenSource("tree/sub/secret"); }},
      {"search",
       [](PosixConfinementTest* t) {
         FindRecord record;
         int result =
             platform::FindFirst(t->Path("tree/sub/*.*").c_str(), &record, kFindAllEntries);
         if (result == 0) {
           platform::FindClose(&record);
         }
         return result;
       }},
      {"add",
       [](PosixConfinementTest* t) {
         return t->CopySourceTo("tree/sub/added", platform::ReplaceMode::kAdd);
       }},
      {"update",
       [](PosixConfinementTest* t) {
         return t->CopySourceTo("tree/sub/secret", platform::ReplaceMode::kUpdate);
       }},
  };
  static const struct {
    const char* name;
    const char* movedTo;  // where tree/sub goes between the two calls
  } moves[] = {
      {"out of the tree", "outside/sub"},
      {"to another name in the tree", "tree/renamed"},
  };
  for (bool walk : {false, true}) {
    for (const auto& move : moves) {
      for (const auto& c : calls) {
        const std::string what =
            std::string(c.name) + ", moved " + move.name + (walk ? " (component walk)" : "");
        MakeTrees();
        platform::os::UseComponentWalk(walk);
        platform::ConfineToTrees(Path("tree").c_str(), Path("other").c_str());
        // Calls in the directory before it moves: each of them works there.
        ASSERT_EQ(platform::MakeDirectory(Path("tree/sub/before").c_str(), nullptr), 0) << what;
        int handle = platform::OpenRegularNoFollow(Path("tree/sub/secret").c_str());
        ASSERT_GT(handle, 0) << what;
        platform::CloseFile(handle);
        ASSERT_EQ(rename(Path("tree/sub").c_str(), Path(move.movedTo).c_str()), 0) << what;
        const std::vector<std::string> movedBefore = Listing(Path(move.movedTo));
        EXPECT_EQ(c.call(this), -1) << what;
        const int error = platform::GetLastDosError();
        EXPECT_TRUE(error == kDosPathNotFound || error == kDosFileNotFound)
            << what << ": " << error;
        EXPECT_EQ(Listing(Path(move.movedTo)), movedBefore) << what;
        // The directory at its new name inside the tree is reached by that name.
        if (std::strncmp(move.movedTo, "tree/", 5) == 0) {
          EXPECT_EQ(
              platform::MakeDirectory(Path(std::string(move.movedTo) + "/made").c_str(), nullptr),
              0)
              << what;
        }
        platform::EndConfinement();
        platform::os::UseComponentWalk(false);
        std::filesystem::remove_all(Path("tree"));
        std::filesystem::remove_all(Path("outside"));
      }
    }
  }
}

// --- What was seen and what is there now

TEST_F(PosixFileSystemTest, UpdateReplacesOnlyTheTargetTheScanSaw) {
  static const struct {
    const char* name;
    // What someone does to the target after the scan; `beforeBegin` says when.
    void (*change)(PosixFileSystemTest* test);
    bool beforeBegin;
    const char* after;  // the target's contents afterwards
  } cases[] = {
      {"unchanged", [](PosixFileSystemTest*) {}, false, "new"},
      {"saved again before the copy",
       [](PosixFileSystemTest* t) { t->MakeFile("target", "edited", kBaseTime); }, true, "edited"},
      {"saved again during the copy",
       [](PosixFileSystemTest* t) { t->MakeFile("target", "edited", kBaseTime); }, false, "edited"},
      {"same size, same time stamp",
       [](PosixFileSystemTest* t) { t->MakeFile("target", "OLD", kBaseTime); }, false, "OLD"},
      {"made read-only", [](PosixFileSystemTest* t) { chmod(t->Path("target").c_str(), 0444); },
       false, "old"},
      {"removed", [](PosixFileSystemTest* t) { unlink(t->Path("target").c_str()); }, false,
       "<missing>"},
      {"replaced by another file",
       [](PosixFileSystemTest* t) {
         t->MakeFile("other", "old", kBaseTime);
         rename(t->Path("other").c_str(), t->Path("target").c_str());
       },
       false, "old"},
  };
  for (const auto& c : cases) {
    MakeFile("source", "new", kBaseTime + 100);
    MakeFile("target", "old", kBaseTime);
    const FileIdentity seen = SeenIdentity(root_, "target");
    ASSERT_NE(seen, 0u) << c.name;
    if (c.beforeBegin) {
      c.change(this);
    }
    int sourceHandle = platform::OpenRegularNoFollow(Path("source").c_str());
    int handle = platform::BeginReplacement(Path("target").c_str(), sourceHandle,
                                            platform::ReplaceMode::kUpdate, seen);
    platform::CloseFile(sourceHandle);
    int result = handle;
    if (handle > 0) {
      EXPECT_EQ(platform::WriteFile(handle, "new", 3), 3) << c.name;
      if (!c.beforeBegin) {
        c.change(this);
      }
      result = platform::CommitReplacement(handle, Path("target").c_str());
    }
    EXPECT_EQ(result, std::string(c.after) == "new" ? 0 : -1) << c.name;
    EXPECT_EQ(Contents("target"), c.after) << c.name;
    // Nothing of the copy that was dropped stays beside it.
    for (const std::string& name : RawNames("")) {
      EXPECT_TRUE(name == "source" || name == "target") << c.name << ": " << name;
    }
    unlink(Path("target").c_str());
    unlink(Path("source").c_str());
  }
}

TEST_F(PosixFileSystemTest, IdentityOfAnOpenFileChangesWithItsContentsNotWithReading) {
  static const struct {
    const char* name;
    void (*change)(PosixFileSystemTest* test);
    bool changes;
  } cases[] = {
      {"read only", [](PosixFileSystemTest*) {}, false},
      {"appended to",
       [](PosixFileSystemTest* t) {
         int fd = open(t->Path("f").c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(write(fd, "+", 1), 1);
         close(fd);
       },
       true},
      {"cut short", [](PosixFileSystemTest* t) { ASSERT_EQ(truncate(t->Path("f").c_str(), 2), 0); },
       true},
      {"rewritten in place, stamp put back",
       [](PosixFileSystemTest* t) {
         int fd = open(t->Path("f").c_str(), O_WRONLY);
         ASSERT_EQ(write(fd, "XYZ", 3), 3);
         close(fd);
         t->SetTimes("f", kBaseTime, kBaseTime);
       },
       true},
  };
  for (const auto& c : cases) {
    MakeFile("f", "abcdef", kBaseTime);
    int handle = platform::OpenRegularNoFollow(Path("f").c_str());
    ASSERT_GT(handle, 0) << c.name;
    FileIdentity before = 0;
    FileIdentity after = 0;
    ASSERT_EQ(platform::GetFileIdentity(handle, &before), 0) << c.name;
    EXPECT_EQ(before, SeenIdentity(root_, "f")) << c.name;
    char block[16];
    EXPECT_EQ(platform::ReadFile(handle, block, sizeof(block)), 6) << c.name;
    c.change(this);
    ASSERT_EQ(platform::GetFileIdentity(handle, &after), 0) << c.name;
    EXPECT_EQ(after != before, c.changes) << c.name;
    platform::CloseFile(handle);
  }
}

// --- Which root a path lies below, as both systems match it

TEST(SharedRootOfTest, PathMatchesTheLongestRootItNamesOrLiesBelow) {
  static const struct {
    const char* separators;
    const char* roots[2];
    const char* path;
    int root;  // -1: none
    const char* relative;
  } cases[] = {
      {"/", {"src", "dst"}, "dst/a/b", 1, "a/b"},
      {"/", {"src", "dst"}, "dst", 1, ""},
      {"/", {"src", "dst"}, "dst/", 1, ""},
      {"/", {"src", "dst"}, "dst//a", 1, "a"},
      {"/", {"src", "dst"}, "dst2/a", -1, ""},
      {"/", {"src", "dst"}, "ds", -1, ""},
      {"/", {"d", "d/sub"}, "d/sub/x", 1, "x"},
      {"/", {"d/sub", "d"}, "d/subway", 1, "subway"},
      {"/", {"dst/", "src"}, "dst/a", 0, "a"},
      {"/", {"/", "src"}, "/etc/x", 0, "etc/x"},
      // A root not in use (empty) never matches, not even as "/".
      {"/", {"", "dst"}, "/etc/x", -1, ""},
      {"/", {"", ""}, "x", -1, ""},
      // A backslash is part of a name on POSIX and a separator on Windows.
      {"/", {"dst", "src"}, "dst\\a", -1, ""},
      {"\\/", {"dst", "src"}, "dst\\a", 0, "a"},
      {"\\/", {"C:\\t", "d"}, "C:\\t/a\\b", 0, "a\\b"},
      {"\\/", {"C:\\t", "d"}, "C:\\tx", -1, ""},
      {"\\/", {"C:\\", "d"}, "C:\\x", 0, "x"},
  };
  for (const auto& c : cases) {
    const char* relative = "untouched";
    const int found = platform::RootOf(c.path, c.roots, 2, c.separators, &relative);
    EXPECT_EQ(found, c.root) << c.path << " with roots " << c.roots[0] << ", " << c.roots[1];
    EXPECT_STREQ(relative, found < 0 ? "untouched" : c.relative) << c.path;
  }
}

// An update refuses to replace a file whose identity differs from the scan's, so a change of
// any one field (a nanosecond of a stamp, one byte of size, the top bit of a device) must show.
TEST(SharedMixIdentityTest, ChangeOfAnyOneFieldGivesAnotherIdentity) {
  // device, inode, size, modified s and ns, changed s and ns, mode: as a file's status gives
  const std::uint64_t base[] = {0x803,     1234567,    4096,      1700000000,
                                123456789, 1700000005, 987654321, 0100644};
  constexpr std::size_t kCount = sizeof(base) / sizeof(base[0]);
  const FileIdentity before = platform::MixIdentity(base, kCount);
  EXPECT_NE(before, 0u);
  static const struct {
    const char* name;
    std::uint64_t (*change)(std::uint64_t);
  } changes[] = {
      {"plus one", [](std::uint64_t v) { return v + 1; }},
      {"minus one", [](std::uint64_t v) { return v - 1; }},
      {"lowest bit", [](std::uint64_t v) { return v ^ 1; }},
      {"bit 32", [](std::uint64_t v) { return v ^ (std::uint64_t{1} << 32); }},
      {"top bit", [](std::uint64_t v) { return v ^ (std::uint64_t{1} << 63); }},
      {"zero", [](std::uint64_t v) { return v == 0 ? 1 : std::uint64_t{0}; }},
  };
  for (std::size_t field = 0; field < kCount; ++field) {
    for (const auto& c : changes) {
      std::uint64_t fields[kCount];
      std::copy(base, base + kCount, fields);
      fields[field] = c.change(fields[field]);
      const FileIdentity after = platform::MixIdentity(fields, kCount);
      EXPECT_NE(after, before) << "field " << field << ", " << c.name;
      EXPECT_NE(after, 0u) << "field " << field << ", " << c.name;
    }
  }
  const std::uint64_t zeros[kCount] = {};
  EXPECT_NE(platform::MixIdentity(zeros, kCount), 0u);
}

// --- The frame the work runs in

// Uses about 3 MiB of stack, three times what a 1 MiB limit allows, and counts the threads
// of the process on the way down.
int UseDeepStack(int depth, int* threads) {
  volatile char frame[64 * 1024];
  frame[0] = static_cast<char>(depth);
  frame[sizeof(frame) - 1] = static_cast<char>(depth);
  if (depth == 0) {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof(line), status) != nullptr) {
      if (std::strncmp(line, "Threads:", 8) == 0) {
        *threads = std::atoi(line + 8);
      }
    }
    if (status != nullptr) {
      std::fclose(status);
    }
    return frame[0];
  }
  return UseDeepStack(depth - 1, threads) + frame[sizeof(frame) - 1] - depth;
}

int DeepWork(int argc, char** /*argv*/) {
  int threads = 0;
  UseDeepStack(48, &threads);
  return threads == 1 ? argc : 100 + threads;
}

// The limits a child process runs RunWork under; RLIM_INFINITY leaves one as it is.
struct Limits {
  rlim_t stackSoft;
  rlim_t stackHard;
  rlim_t addressSpaceAboveUse;  // bytes allowed beyond what the child has mapped already
};

// Runs DeepWork through RunWork (with argc 7) in a child under `limits`; returns its wait
// status, and what it wrote on standard output in `out`.
int RunWorkUnder(const Limits& limits, std::string* out) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) {
    return -1;
  }
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    dup2(pipeEnds[1], 1);
    close(pipeEnds[0]);
    struct rlimit limit;
    if (limits.stackSoft != RLIM_INFINITY || limits.stackHard != RLIM_INFINITY) {
      getrlimit(RLIMIT_STACK, &limit);
      limit.rlim_cur = limits.stackSoft;
      limit.rlim_max = limits.stackHard;
      if (setrlimit(RLIMIT_STACK, &limit) != 0) {
        _exit(90);
      }
    }
    if (limits.addressSpaceAboveUse != RLIM_INFINITY) {
      unsigned long pages = 0;
      std::FILE* statm = std::fopen("/proc/self/statm", "r");
      if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) {
        _exit(91);
      }
      std::fclose(statm);
      limit.rlim_cur = limit.rlim_max =
          pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + limits.addressSpaceAboveUse;
      if (setrlimit(RLIMIT_AS, &limit) != 0) {
        _exit(92);
      }
    }
    char name[] = "tandrel";
    char* argv[] = {name, nullptr};
    _exit(platform::RunWork(DeepWork, 7, argv));
  }
  close(pipeEnds[1]);
  char block[512];
  ssize_t got = 0;
  while ((got = read(pipeEnds[0], block, sizeof(block))) > 0) {
    out->append(block, static_cast<std::size_t>(got));
  }
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

TEST(PosixRunFrameTest, WorkRunsOnTheMainThreadWithAStackForTheDeepestTreeWhateverTheLimit) {
  bool underAddressSanitizer = false;
#if defined(__SANITIZE_ADDRESS__)
  underAddressSanitizer = true;
#endif
  constexpr rlim_t kMiB = 1024 * 1024;
  static const struct {
    const char* name;
    Limits limits;
  } cases[] = {
      {"as the caller left it", {RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY}},
      {"soft stack limit of 1 MiB that may be raised", {kMiB, RLIM_INFINITY, RLIM_INFINITY}},
      {"hard stack limit of 1 MiB", {kMiB, kMiB, RLIM_INFINITY}},
      {"hard stack limit of 1 MiB, little address space",
       {kMiB, kMiB, platform::kWorkStackLeast + 2 * kMiB}},
      {"address space limited, stack not", {RLIM_INFINITY, RLIM_INFINITY, 64 * kMiB}},
  };
  std::string skipped;
  for (const auto& c : cases) {
    if (underAddressSanitizer && c.limits.addressSpaceAboveUse != RLIM_INFINITY) {
      skipped += std::string(skipped.empty() ? "" : ", ") + c.name;
      continue;
    }
    std::string out;
    const int status = RunWorkUnder(c.limits, &out);
    ASSERT_TRUE(WIFEXITED(status)) << c.name << ": signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 7) << c.name << " (100 + threads when more than one)";
    EXPECT_EQ(out, "") << c.name;
  }
  if (!skipped.empty()) {
    GTEST_SKIP() << "the address sanitizer needs an address space without a limit: " << skipped;
  }
}

TEST(PosixRunFrameTest, WithoutAnyStackTheWorkDoesNotStartAndTheRunStopsShort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs an address space without a limit";
#endif
  constexpr rlim_t kMiB = 1024 * 1024;
  std::string out;
  const int status = RunWorkUnder({kMiB, kMiB, kMiB}, &out);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(out,
            "Not enough memory to perform synchronisation.\n (Couldn't allocate file list.)\n");
}

// --- What happens between the last look and the step into place

// What a test does between an update's last look at its target and the step into place.
void (*duringStep)() = nullptr;
// The test folder, for the hooks.
std::string stepRoot;

void RunDuringStep() {
  if (duringStep != nullptr) {
    duringStep();
  }
}

// The name of the replacement's temporary file in `directory`, or "".
std::string TemporaryIn(const std::string& directory) {
  std::error_code ignored;
  for (const auto& item : std::filesystem::directory_iterator(directory, ignored)) {
    const std::string name = item.path().filename().string();
    if (name.rfind(".tandrel-partial-", 0) == 0) {
      return name;
    }
  }
  return "";
}

// Whether a lease on the file with inode `inode` is being broken, that is whether someone
// else's open of it waits for the lease.
bool LeaseBreaking(ino_t inode) {
  const std::string mark = ":" + std::to_string(inode) + " ";
  int fd = open("/proc/locks", O_RDONLY);
  std::string locks;
  char block[4096];
  ssize_t got;
  while (fd >= 0 && (got = read(fd, block, sizeof(block))) > 0) {
    locks.append(block, static_cast<std::size_t>(got));
  }
  if (fd >= 0) {
    close(fd);
  }
  std::size_t at = 0;
  while ((at = locks.find("BREAKING", at)) != std::string::npos) {
    std::size_t end = locks.find('\n', at);
    if (locks.substr(at, end - at).find(mark) != std::string::npos) {
      return true;
    }
    at = end;
  }
  return false;
}

// Waits (at most ten seconds) until a lease on the file with inode `inode` is being broken.
// False when none came.
bool WaitForBreakingLease(ino_t inode) {
  for (int round = 0; round < 10000; ++round) {
    if (LeaseBreaking(inode)) {
      return true;
    }
    usleep(1000);
  }
  return false;
}

// Waits (at most `seconds`) until the child `child` has ended, or a lease on the file with
// inode `inode` is being broken (the child waits on it). True when the child ended.
bool WaitForChildOrBreakingLease(pid_t child, ino_t inode, int seconds) {
  for (int round = 0; round < seconds * 1000; ++round) {
    if (waitpid(child, nullptr, WNOHANG) == child) {
      return true;
    }
    if (inode != 0 && LeaseBreaking(inode)) {
      return false;
    }
    usleep(1000);
  }
  return false;
}

// The child that writes in place, if any.
pid_t inPlaceWriter = -1;

// True when this process can take a write lease on a file of its own in `directory`.
bool LeasesWork(const std::string& directory) {
  const std::string probe = directory + "/lease-probe";
  int fd = open(probe.c_str(), O_RDONLY | O_CREAT, 0600);
  bool works = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  if (fd >= 0) {
    close(fd);
  }
  unlink(probe.c_str());
  return works;
}

TEST_F(PosixFileSystemTest, SaveMadeAsTheCopyTakesItsPlaceIsKept) {
  const bool leases = LeasesWork(root_);
  static const struct {
    const char* name;
    void (*save)();  // run between the last look and the step into place
    bool needsLease;
  } cases[] = {
      {"editor-style save: a new file renamed over the target",
       [] {
         const std::string saved = stepRoot + "/saved";
         int fd = open(saved.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         ASSERT_EQ(write(fd, "edited", 6), 6);
         close(fd);
         ASSERT_EQ(rename(saved.c_str(), (stepRoot + "/target").c_str()), 0);
       },
       false},
      {"in-place write by a writer that opens the target now",
       [] {
         struct stat status;
         ASSERT_EQ(stat((stepRoot + "/target").c_str(), &status), 0);
         inPlaceWriter = fork();
         if (inPlaceWriter == 0) {
           // Holds none of the test's descriptors (one of them holds the lease), waits on the
           // lease, then writes into whatever file its open reached.
           const std::string target = stepRoot + "/target";
           for (int inherited = 3; inherited < 1024; ++inherited) {
             close(inherited);
           }
           int fd = open(target.c_str(), O_WRONLY | O_TRUNC);
           bool ok = fd >= 0 && write(fd, "edited", 6) == 6;
           _exit(ok && close(fd) == 0 ? 0 : 1);
         }
         ASSERT_TRUE(WaitForBreakingLease(status.st_ino));
       },
       true},
  };
  stepRoot = root_;
  platform::os::SetBeforeStepIntoPlace(RunDuringStep);
  for (const auto& c : cases) {
    if (c.needsLease && !leases) {
      ADD_FAILURE() << c.name << ": no lease can be had here";
      continue;
    }
    MakeFile("source", "new", kBaseTime + 100);
    MakeFile("target", "old", kBaseTime);
    const FileIdentity seen = SeenIdentity(root_, "target");
    int sourceHandle = platform::OpenRegularNoFollow(Path("source").c_str());
    int handle = platform::BeginReplacement(Path("target").c_str(), sourceHandle,
                                            platform::ReplaceMode::kUpdate, seen);
    platform::CloseFile(sourceHandle);
    ASSERT_GT(handle, 0) << c.name;
    EXPECT_EQ(platform::WriteFile(handle, "new", 3), 3) << c.name;
    duringStep = c.save;
    inPlaceWriter = -1;
    EXPECT_EQ(platform::CommitReplacement(handle, Path("target").c_str()), -1) << c.name;
    duringStep = nullptr;
    if (inPlaceWriter > 0) {
      int status = 0;
      ASSERT_EQ(waitpid(inPlaceWriter, &status, 0), inPlaceWriter) << c.name;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    }
    EXPECT_EQ(Contents("target"), "edited") << c.name;
    EXPECT_EQ(RawNames(""), (std::vector<std::string>{"source", "target"})) << c.name;
    unlink(Path("target").c_str());
    unlink(Path("source").c_str());
  }
  platform::os::SetBeforeStepIntoPlace(nullptr);
}

// A save came in, and the names cannot simply be swapped back because someone changed the
// target's name in that instant too: no file that may hold a save is left under a temporary
// name, which a later scan would remove.
TEST_F(PosixFileSystemTest, SaveFoundAfterTheExchangeKeepsANameOfItsOwn) {
  static const struct {
    const char* name;
    void (*meddle)();  // run before the names are swapped back
    std::vector<std::string> names;
    const char* target;  // what "target" holds afterwards
  } cases[] = {
      {"the copy at the target's name removed",
       [] { unlink((stepRoot + "/target").c_str()); },
       {"source", "target"},
       "edited"},
      {"the copy at the target's name replaced by another file",
       [] {
         const std::string other = stepRoot + "/other";
         int fd = open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         ASSERT_EQ(write(fd, "third", 5), 5);
         close(fd);
         ASSERT_EQ(rename(other.c_str(), (stepRoot + "/target").c_str()), 0);
       },
       {"source", "target", "target.tandrel-saved-"},
       "edited"},
  };
  stepRoot = root_;
  for (const auto& c : cases) {
    MakeFile("source", "new", kBaseTime + 100);
    MakeFile("target", "old", kBaseTime);
    const FileIdentity seen = SeenIdentity(root_, "target");
    int sourceHandle = platform::OpenRegularNoFollow(Path("source").c_str());
    int handle = platform::BeginReplacement(Path("target").c_str(), sourceHandle,
                                            platform::ReplaceMode::kUpdate, seen);
    platform::CloseFile(sourceHandle);
    ASSERT_GT(handle, 0) << c.name;
    EXPECT_EQ(platform::WriteFile(handle, "new", 3), 3) << c.name;
    // An editor-style save just before the exchange, then the meddling before the swap back.
    duringStep = [] {
      const std::string saved = stepRoot + "/saved";
      int fd = open(saved.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_EQ(write(fd, "edited", 6), 6);
      close(fd);
      ASSERT_EQ(rename(saved.c_str(), (stepRoot + "/target").c_str()), 0);
    };
    platform::os::SetBeforeStepIntoPlace(RunDuringStep);
    static void (*meddle)() = nullptr;
    static bool meddled = false;
    meddle = c.meddle;
    meddled = false;
    platform::os::SetAfterExchange([] {
      if (!meddled) {
        meddled = true;
        meddle();
      }
    });
    const int committed = platform::CommitReplacement(handle, Path("target").c_str());
    platform::os::SetBeforeStepIntoPlace(nullptr);
    platform::os::SetAfterExchange(nullptr);
    duringStep = nullptr;
    if (!meddled) {
      GTEST_SKIP() << "the file system here cannot exchange two names";
    }
    EXPECT_EQ(committed, -1) << c.name;
    std::vector<std::string> names;
    std::string keptName;
    for (const std::string& name : RawNames("")) {
      EXPECT_EQ(name.find(".tandrel-partial-"), std::string::npos) << c.name << ": " << name;
      const std::size_t kept = name.find(".tandrel-saved-");
      if (kept != std::string::npos) {
        keptName = name;
      }
      names.push_back(kept == std::string::npos ? name : name.substr(0, kept + 15));
    }
    EXPECT_EQ(names, c.names) << c.name;
    EXPECT_EQ(Contents("target"), c.target) << c.name;
    if (!keptName.empty()) {
      EXPECT_EQ(Contents(keptName), "third") << c.name;
      unlink(Path(keptName).c_str());
    }
    unlink(Path("target").c_str());
    unlink(Path("source").c_str());
  }
}

TEST_F(PosixFileSystemTest, UpdateOfATargetHeldOpenByAWriterIsRefused) {
  if (!LeasesWork(root_)) {
    GTEST_SKIP() << "no lease can be had on this file system, so a writer holding the "
                    "target open cannot be seen";
  }
  MakeFile("source", "new", kBaseTime + 100);
  MakeFile("target", "old", kBaseTime);
  const FileIdentity seen = SeenIdentity(root_, "target");
  // A writer that opened the target before the update and writes into it afterwards.
  int writer = open(Path("target").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  int sourceHandle = platform::OpenRegularNoFollow(Path("source").c_str());
  int handle = platform::BeginReplacement(Path("target").c_str(), sourceHandle,
                                          platform::ReplaceMode::kUpdate, seen);
  platform::CloseFile(sourceHandle);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(platform::WriteFile(handle, "new", 3), 3);
  EXPECT_EQ(platform::CommitReplacement(handle, Path("target").c_str()), -1);
  ASSERT_EQ(write(writer, "EDITED", 6), 6);
  close(writer);
  EXPECT_EQ(Contents("target"), "EDITED");
  EXPECT_EQ(RawNames(""), (std::vector<std::string>{"source", "target"}));
}

TEST_F(PosixFileSystemTest, StampLostInTheStepIntoPlaceIsSetAgainThroughTheCopy) {
  static const struct {
    const char* name;
    platform::ReplaceMode mode;
  } cases[] = {{"update", platform::ReplaceMode::kUpdate}};
  stepRoot = root_;
  platform::os::SetBeforeStepIntoPlace(RunDuringStep);
  for (const auto& c : cases) {
    MakeFile("source", "new", kBaseTime + 100);
    MakeFile("target", "old", kBaseTime);
    const FileIdentity seen = SeenIdentity(root_, "target");
    int sourceHandle = platform::OpenRegularNoFollow(Path("source").c_str());
    int handle = platform::BeginReplacement(Path("target").c_str(), sourceHandle, c.mode, seen);
    platform::CloseFile(sourceHandle);
    ASSERT_GT(handle, 0) << c.name;
    EXPECT_EQ(platform::WriteFile(handle, "new", 3), 3) << c.name;
    ASSERT_EQ(platform::SetFileStamp(handle, StampFromTime(kBaseTime + 100)), 0) << c.name;
    // The file system drops the stamp as the copy takes its place, as FUSE drivers for FAT do.
    duringStep = [] {
      const std::string name = TemporaryIn(stepRoot);
      ASSERT_NE(name, "");
      struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
      ASSERT_EQ(utimensat(AT_FDCWD, (stepRoot + "/" + name).c_str(), times, 0), 0);
    };
    EXPECT_EQ(platform::CommitReplacement(handle, Path("target").c_str()), 0) << c.name;
    duringStep = nullptr;
    EXPECT_EQ(Contents("target"), "new") << c.name;
    EXPECT_EQ(Status("target").st_mtime, kBaseTime + 100) << c.name;
    unlink(Path("target").c_str());
    unlink(Path("source").c_str());
  }
  platform::os::SetBeforeStepIntoPlace(nullptr);
}

TEST_F(PosixFileSystemTest, FirstCopiesOnADeviceWhereUnnamedFilesCannotBeNamed) {
  // As on a kernel without linkat of a handle and without /proc: found out before the first
  // copy, so that it does not fail.
  platform::os::RefuseNamingUnnamedFiles(true);
  MakeFile("source", "new", kBaseTime + 100);
  MakeFile("old", "old", kBaseTime);
  const FileIdentity seen = SeenIdentity(root_, "old");
  static const struct {
    const char* target;
    platform::ReplaceMode mode;
  } cases[] = {{"added", platform::ReplaceMode::kAdd}, {"old", platform::ReplaceMode::kUpdate}};
  for (const auto& c : cases) {
    int sourceHandle = platform::OpenRegularNoFollow(Path("source").c_str());
    int handle = platform::BeginReplacement(Path(c.target).c_str(), sourceHandle, c.mode,
                                            c.mode == platform::ReplaceMode::kAdd ? 0 : seen);
    platform::CloseFile(sourceHandle);
    ASSERT_GT(handle, 0) << c.target;
    EXPECT_EQ(platform::WriteFile(handle, "new", 3), 3) << c.target;
    EXPECT_EQ(platform::CommitReplacement(handle, Path(c.target).c_str()), 0) << c.target;
    EXPECT_EQ(Contents(c.target), "new") << c.target;
  }
  platform::os::RefuseNamingUnnamedFiles(false);
  EXPECT_EQ(RawNames(""), (std::vector<std::string>{"added", "old", "source"}));
}

TEST_F(PosixFileSystemTest, CommitGoesOnlyIntoTheDirectoryAtTheTargetPath) {
  for (platform::ReplaceMode mode : {platform::ReplaceMode::kAdd, platform::ReplaceMode::kUpdate}) {
    MakeDir("d");
    MakeFile("source", "new", kBaseTime + 100);
    MakeFile("d/old", "old", kBaseTime);
    const char* target = mode == platform::ReplaceMode::kAdd ? "d/added" : "d/old";
    const FileIdentity seen =
        mode == platform::ReplaceMode::kAdd ? 0 : SeenIdentity(Path("d"), "old");
    int sourceHandle = platform::OpenRegularNoFollow(Path("source").c_str());
    int handle = platform::BeginReplacement(Path(target).c_str(), sourceHandle, mode, seen);
    platform::CloseFile(sourceHandle);
    ASSERT_GT(handle, 0) << target;
    EXPECT_EQ(platform::WriteFile(handle, "new", 3), 3) << target;
    // The directory is moved away and another made in its place before the commit.
    ASSERT_EQ(rename(Path("d").c_str(), Path("moved").c_str()), 0);
    MakeDir("d");
    EXPECT_EQ(platform::CommitReplacement(handle, Path(target).c_str()), -1) << target;
    EXPECT_EQ(platform::GetLastDosError(), kDosFileNotFound) << target;
    EXPECT_EQ(RawNames("d"), std::vector<std::string>{}) << target;
    EXPECT_EQ(RawNames("moved"), std::vector<std::string>{"old"}) << target;
    EXPECT_EQ(Contents("moved/old"), "old") << target;
    std::filesystem::remove_all(Path("d"));
    std::filesystem::remove_all(Path("moved"));
    unlink(Path("source").c_str());
  }
}

// --- Others at work on the target while it is replaced

// Begins the update of "target" ("old") by "source" ("new", a later stamp) and writes the
// copy; its stamp is set when `stamp` is not 0. The handle, or -1.
int BeginTargetUpdate(PosixFileSystemTest* test, const std::string& root, std::int64_t stamp) {
  const FileIdentity seen = SeenIdentity(root, "target");
  int sourceHandle = platform::OpenRegularNoFollow((root + "/source").c_str());
  int handle = platform::BeginReplacement((root + "/target").c_str(), sourceHandle,
                                          platform::ReplaceMode::kUpdate, seen);
  platform::CloseFile(sourceHandle);
  if (handle <= 0) {
    return -1;
  }
  EXPECT_EQ(platform::WriteFile(handle, "new", 3), 3);
  if (stamp != 0) {
    EXPECT_EQ(platform::SetFileStamp(handle, StampFromTime(stamp)), 0);
  }
  (void)test;
  return handle;
}

// What a reader holds of the target, for the cases below.
int readerFd = -1;
void* readerMap = nullptr;
pid_t readerChild = -1;

void StopReaders() {
  if (readerMap != nullptr) {
    munmap(readerMap, 3);
    readerMap = nullptr;
  }
  if (readerFd >= 0) {
    close(readerFd);
    readerFd = -1;
  }
  if (readerChild > 0) {
    kill(readerChild, SIGKILL);
    waitpid(readerChild, nullptr, 0);
    readerChild = -1;
  }
}

TEST_F(PosixFileSystemTest, ReadersOfTheTargetNeverHoldBackItsUpdate) {
  static const struct {
    const char* name;
    void (*before)();  // before the update begins
    void (*during)();  // between the last look and the step into place
  } cases[] = {
      {"a reader holding it open, as tail -f or less does",
       [] {
         readerFd = open((stepRoot + "/target").c_str(), O_RDONLY);
         char byte;
         ASSERT_EQ(read(readerFd, &byte, 1), 1);
       },
       nullptr},
      {"a read-only map of it",
       [] {
         int fd = open((stepRoot + "/target").c_str(), O_RDONLY);
         ASSERT_GE(fd, 0);
         readerMap = mmap(nullptr, 3, PROT_READ, MAP_SHARED, fd, 0);
         close(fd);
         ASSERT_NE(readerMap, MAP_FAILED);
       },
       nullptr},
      {"a shared lock on it",
       [] {
         readerFd = open((stepRoot + "/target").c_str(), O_RDONLY);
         ASSERT_EQ(flock(readerFd, LOCK_SH), 0);
       },
       nullptr},
      {"a program running from it",
       [] {
         // The target becomes a copy of a program, which then runs.
         const std::string target = stepRoot + "/target";
         int from = open("/bin/sleep", O_RDONLY);
         int to = open(target.c_str(), O_WRONLY | O_TRUNC);
         ASSERT_GE(from, 0);
         ASSERT_GE(to, 0);
         char block[65536];
         ssize_t got;
         while ((got = read(from, block, sizeof(block))) > 0) {
           ASSERT_EQ(write(to, block, got), got);
         }
         close(from);
         close(to);
         ASSERT_EQ(chmod(target.c_str(), 0755), 0);
         readerChild = fork();
         if (readerChild == 0) {
           execl(target.c_str(), "sleep", "30", static_cast<char*>(nullptr));
           _exit(127);
         }
         const std::string exe = "/proc/" + std::to_string(readerChild) + "/exe";
         char linked[4096];
         for (int round = 0; round < 5000; ++round) {
           const ssize_t length = readlink(exe.c_str(), linked, sizeof(linked) - 1);
           if (length > 0 && std::string(linked, length) == target) {
             return;
           }
           usleep(1000);
         }
         ADD_FAILURE() << "the program did not start";
       },
       nullptr},
      {"a reader that opens it during the step into place", nullptr,
       [] {
         pid_t child = fork();
         if (child == 0) {
           for (int inherited = 3; inherited < 1024; ++inherited) {
             close(inherited);
           }
           int fd = open((stepRoot + "/target").c_str(), O_RDONLY);
           char byte;
           _exit(fd >= 0 && read(fd, &byte, 1) == 1 ? 0 : 1);
         }
         // A reader is never made to wait: it has read and ended well within the time.
         if (!WaitForChildOrBreakingLease(child, 0, 5)) {
           ADD_FAILURE() << "the reader was made to wait";
           kill(child, SIGKILL);
           waitpid(child, nullptr, 0);
         }
       }},
  };
  stepRoot = root_;
  platform::os::SetBeforeStepIntoPlace(RunDuringStep);
  for (const auto& c : cases) {
    MakeFile("source", "new", kBaseTime + 100);
    MakeFile("target", "old", kBaseTime);
    if (c.before != nullptr) {
      c.before();
    }
    const int handle = BeginTargetUpdate(this, root_, 0);
    ASSERT_GT(handle, 0) << c.name;
    duringStep = c.during;
    EXPECT_EQ(platform::CommitReplacement(handle, Path("target").c_str()), 0) << c.name;
    duringStep = nullptr;
    StopReaders();
    EXPECT_EQ(Contents("target"), "new") << c.name;
    EXPECT_EQ(RawNames(""), (std::vector<std::string>{"source", "target"})) << c.name;
    unlink(Path("target").c_str());
    unlink(Path("source").c_str());
  }
  platform::os::SetBeforeStepIntoPlace(nullptr);
}

// The writer that opens the copy right after it took its place.
pid_t copyWriter = -1;
// Whether the copy's stamp is made to be lost in the step into place.
bool loseStampInStep = false;

TEST_F(PosixFileSystemTest, InPlaceSaveRightAfterTheStepIntoPlaceKeepsItsOwnDate) {
  if (!LeasesWork(root_)) {
    GTEST_SKIP() << "no lease can be had on this file system";
  }
  static const struct {
    const char* name;
    bool named;      // the copy is a named temporary file, not an unnamed one
    bool stampLost;  // the file system drops the copy's stamp in the step into place
    int result;      // of the commit
  } cases[] = {
      {"unnamed copy, stamp kept", false, false, 0},
      {"unnamed copy, stamp lost in the step", false, true, 1},
      {"named copy, stamp kept", true, false, 0},
      {"named copy, stamp lost in the step", true, true, 1},
  };
  stepRoot = root_;
  platform::os::SetBeforeStepIntoPlace([] {
    if (loseStampInStep) {
      const std::string name = TemporaryIn(stepRoot);
      ASSERT_NE(name, "");
      struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
      ASSERT_EQ(utimensat(AT_FDCWD, (stepRoot + "/" + name).c_str(), times, 0), 0);
    }
  });
  platform::os::SetAfterStepIntoPlace([] {
    // An in-place save of the file that now has the target's name: the copy.
    struct stat status;
    ASSERT_EQ(stat((stepRoot + "/target").c_str(), &status), 0);
    copyWriter = fork();
    if (copyWriter == 0) {
      for (int inherited = 3; inherited < 1024; ++inherited) {
        close(inherited);
      }
      int fd = open((stepRoot + "/target").c_str(), O_WRONLY | O_TRUNC);
      bool ok = fd >= 0 && write(fd, "edited", 6) == 6;
      _exit(ok && close(fd) == 0 ? 0 : 1);
    }
    WaitForChildOrBreakingLease(copyWriter, status.st_ino, 10);
  });
  for (const auto& c : cases) {
    platform::os::RefuseNamingUnnamedFiles(c.named);
    MakeFile("source", "new", kBaseTime + 100);
    MakeFile("target", "old", kBaseTime);
    const int handle = BeginTargetUpdate(this, root_, kBaseTime + 100);
    ASSERT_GT(handle, 0) << c.name;
    loseStampInStep = c.stampLost;
    copyWriter = -1;
    EXPECT_EQ(platform::CommitReplacement(handle, Path("target").c_str()), c.result) << c.name;
    ASSERT_GT(copyWriter, 0) << c.name;
    int status = 0;
    waitpid(copyWriter, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    // The save is there with the date of the save, not the source's, so that it travels on.
    EXPECT_EQ(Contents("target"), "edited") << c.name;
    EXPECT_GT(Status("target").st_mtime, kBaseTime + 100) << c.name;
    EXPECT_EQ(RawNames(""), (std::vector<std::string>{"source", "target"})) << c.name;
    unlink(Path("target").c_str());
    unlink(Path("source").c_str());
  }
  platform::os::RefuseNamingUnnamedFiles(false);
  platform::os::SetBeforeStepIntoPlace(nullptr);
  platform::os::SetAfterStepIntoPlace(nullptr);
}

TEST_F(PosixFileSystemTest, LeaseRefusedForOneFileIsAskedForAgainOnTheNext) {
  if (!LeasesWork(root_)) {
    GTEST_SKIP() << "no lease can be had on this file system";
  }
  // Named copies, so that someone can open one: an indexer that writes to the first copy.
  platform::os::RefuseNamingUnnamedFiles(true);
  MakeFile("source", "new", kBaseTime + 100);
  MakeFile("target", "old", kBaseTime);
  int handle = BeginTargetUpdate(this, root_, 0);
  ASSERT_GT(handle, 0);
  const std::string copy = TemporaryIn(root_);
  ASSERT_NE(copy, "");
  int indexer = open(Path(copy).c_str(), O_WRONLY);
  ASSERT_GE(indexer, 0);
  EXPECT_EQ(platform::CommitReplacement(handle, Path("target").c_str()), 0);
  close(indexer);
  // The next target is held open by a writer: still seen.
  MakeFile("target", "old", kBaseTime);
  int writer = open(Path("target").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  handle = BeginTargetUpdate(this, root_, 0);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(platform::CommitReplacement(handle, Path("target").c_str()), -1);
  ASSERT_EQ(write(writer, "EDITED", 6), 6);
  close(writer);
  EXPECT_EQ(Contents("target"), "EDITED");
  EXPECT_EQ(RawNames(""), (std::vector<std::string>{"source", "target"}));
  platform::os::RefuseNamingUnnamedFiles(false);
}

// The answers that the injected failures give, by call.
int injectedAnswers[7] = {};
int injectedCalls[7] = {};

int AnswerAsChosen(platform::os::SystemCall call) {
  const int index = static_cast<int>(call);
  ++injectedCalls[index];
  return injectedAnswers[index];
}

void ChooseAnswers(std::initializer_list<std::pair<platform::os::SystemCall, int>> answers) {
  std::fill(std::begin(injectedAnswers), std::end(injectedAnswers), 0);
  std::fill(std::begin(injectedCalls), std::end(injectedCalls), 0);
  for (const auto& answer : answers) {
    injectedAnswers[static_cast<int>(answer.first)] = answer.second;
  }
  platform::os::SetInjectedFailure(AnswerAsChosen);
}

TEST_F(PosixConfinementTest, OpenAt2RefusedAsAWholeFallsBackToTheWalk) {
  MakeTrees();
  for (int refusal : {EPERM, EINVAL, E2BIG}) {
    const std::string label = std::strerror(refusal);
    ChooseAnswers({{platform::os::SystemCall::kOpenat2, refusal}});
    platform::ConfineToTrees(Path("tree").c_str(), nullptr);
    EXPECT_EQ(Search("tree/sub"),
              (std::vector<std::string>{". 16", ".. 16", "deeper 16", "secret 0"}))
        << label;
    int handle = OpenSource("tree/sub/secret");
    EXPECT_GT(handle, 0) << label;
    EXPECT_EQ(Search("tree/sub/deeper"), (std::vector<std::string>{". 16", ".. 16"})) << label;
    // Once the walk has found what openat2 would not open, it is taken for the pair.
    EXPECT_EQ(injectedCalls[static_cast<int>(platform::os::SystemCall::kOpenat2)], 1) << label;
    // And the walk follows no link either.
    SwapInLink();
    EXPECT_EQ(Search("tree/sub"), (std::vector<std::string>{"error 3"})) << label;
    ASSERT_EQ(unlink(Path("tree/sub").c_str()), 0);
    ASSERT_EQ(rename(Path("tree/sub.real").c_str(), Path("tree/sub").c_str()), 0);
    platform::EndConfinement();
  }
  platform::os::SetInjectedFailure(nullptr);
}

TEST_F(PosixFileSystemTest, AddWhereTheFileSystemRefusesHardLinksTakesTheNamedFileAndARename) {
  // As on an rclone mount: no exclusive rename, and a hard link refused.
  platform::os::RefuseNamingUnnamedFiles(true);
  MakeFile("source", "new", kBaseTime + 100);
  for (int refusal : {EIO, EPERM, ENOTSUP, EOPNOTSUPP, EMLINK, EXDEV, ENOSYS}) {
    const std::string label = std::strerror(refusal);
    ChooseAnswers({{platform::os::SystemCall::kRenameNoReplace, EINVAL},
                   {platform::os::SystemCall::kLink, refusal}});
    int handle = StartReplacement("source", "added", platform::ReplaceMode::kAdd, "new");
    ASSERT_GT(handle, 0) << label;
    EXPECT_EQ(platform::CommitReplacement(handle, Path("added").c_str()), 0) << label;
    EXPECT_EQ(Contents("added"), "new") << label;
    // The rename fails too where something took the name meanwhile: nothing is replaced.
    MakeFile("taken", "mine");
    handle = StartReplacement("source", "other", platform::ReplaceMode::kAdd, "new");
    ASSERT_GT(handle, 0) << label;
    ASSERT_EQ(rename(Path("taken").c_str(), Path("other").c_str()), 0);
    EXPECT_EQ(platform::CommitReplacement(handle, Path("other").c_str()), -1) << label;
    EXPECT_EQ(Contents("other"), "mine") << label;
    EXPECT_EQ(RawNames(""), (std::vector<std::string>{"added", "other", "source"})) << label;
    unlink(Path("added").c_str());
    unlink(Path("other").c_str());
  }
  platform::os::SetInjectedFailure(nullptr);
  platform::os::RefuseNamingUnnamedFiles(false);
}

// An emulated server that refuses to rename a file while this process holds it open
// (Samba through smbnetfs): the file at `busyName` in `stepRoot`, or a copy's temporary file
// there. A handle opened with O_PATH reaches no server.
std::string busyName;
bool saveWhenRefused = false;

// Whether this process holds open, other than with O_PATH, a file of `inodes`.
bool OpenHere(const std::vector<ino_t>& inodes) {
  std::error_code ignored;
  for (const auto& item : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
    struct stat status;
    if (stat(item.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        std::find(inodes.begin(), inodes.end(), status.st_ino) == inodes.end()) {
      continue;
    }
    const int fd = std::atoi(item.path().filename().c_str());
    if ((fcntl(fd, F_GETFL) & O_PATH) == 0) {
      return true;
    }
  }
  return false;
}

int EmulatedServer(platform::os::SystemCall call) {
  using platform::os::SystemCall;
  if (call == SystemCall::kExchange || call == SystemCall::kRenameNoReplace) {
    return EINVAL;
  }
  if (call == SystemCall::kLink) {
    return EPERM;
  }
  if (call != SystemCall::kRenameOverTarget && call != SystemCall::kRenameAfterLook) {
    return 0;
  }
  std::vector<ino_t> inodes;
  std::error_code ignored;
  for (const auto& item : std::filesystem::directory_iterator(stepRoot, ignored)) {
    const std::string name = item.path().filename().string();
    struct stat status;
    if ((name == busyName || name.rfind(".tandrel-partial-", 0) == 0) &&
        lstat(item.path().c_str(), &status) == 0) {
      inodes.push_back(status.st_ino);
    }
  }
  const bool refused = OpenHere(inodes);
  if (refused && saveWhenRefused) {
    saveWhenRefused = false;
    const std::string saved = stepRoot + "/saved";
    int fd = open(saved.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(write(fd, "edited", 6), 6);
    close(fd);
    EXPECT_EQ(rename(saved.c_str(), (stepRoot + "/" + busyName).c_str()), 0);
  }
  return refused ? EBUSY : 0;
}

// Where the stamp of the copy did not survive its step into place (as smbnetfs loses it).
void DropStamp() {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {kBaseTime + 7, 0}};
  EXPECT_EQ(utimensat(AT_FDCWD, (stepRoot + "/" + busyName).c_str(), times, 0), 0);
}

// As DropStamp, and someone appends to the copy before its stamp is read back.
void DropStampAndAppend() {
  DropStamp();
  int fd = open((stepRoot + "/" + busyName).c_str(), O_WRONLY | O_APPEND);
  EXPECT_EQ(write(fd, "+", 1), 1);
  close(fd);
}

TEST_F(PosixFileSystemTest, StepOnAServerThatRefusesToRenameAnOpenFileGivesUpItsHolds) {
  static const struct {
    const char* name;
    platform::ReplaceMode mode;
    bool saveWhenRefused;  // an editor-style save comes in as the rename is refused
    void (*afterStep)();   // what happens to the copy once it is in place
    int result;
    const char* target;
  } cases[] = {
      {"an update", platform::ReplaceMode::kUpdate, false, nullptr, 0, "new"},
      {"an update with a save meanwhile", platform::ReplaceMode::kUpdate, true, nullptr, -1,
       "edited"},
      {"an add", platform::ReplaceMode::kAdd, false, nullptr, 0, "new"},
      {"an add with a file put there meanwhile", platform::ReplaceMode::kAdd, true, nullptr, -1,
       "edited"},
      // The lease was given up: the stamp is set again where the size shows no write.
      {"an update that loses the stamp", platform::ReplaceMode::kUpdate, false, DropStamp, 0,
       "new"},
      {"an add that loses the stamp", platform::ReplaceMode::kAdd, false, DropStamp, 0, "new"},
      {"an update written to after the step", platform::ReplaceMode::kUpdate, false,
       DropStampAndAppend, 1, "new+"},
      {"an add written to after the step", platform::ReplaceMode::kAdd, false,
       DropStampAndAppend, 1, "new+"},
  };
  // As on a FUSE file system: every copy starts from a named file.
  platform::os::RefuseNamingUnnamedFiles(true);
  stepRoot = root_;
  busyName = "target";
  for (const auto& c : cases) {
    MakeFile("source", "new", kBaseTime + 100);
    const bool update = c.mode == platform::ReplaceMode::kUpdate;
    if (update) {
      MakeFile("target", "old", kBaseTime);
    }
    saveWhenRefused = c.saveWhenRefused;
    platform::os::SetInjectedFailure(EmulatedServer);
    platform::os::SetAfterStepIntoPlace(c.afterStep);
    const int handle = update ? BeginTargetUpdate(this, root_, kBaseTime + 100)
                              : StartReplacement("source", "target", c.mode, "new");
    ASSERT_GT(handle, 0) << c.name;
    if (!update) {
      EXPECT_EQ(platform::SetFileStamp(handle, StampFromTime(kBaseTime + 100)), 0) << c.name;
    }
    EXPECT_EQ(platform::CommitReplacement(handle, Path("target").c_str()), c.result) << c.name;
    platform::os::SetInjectedFailure(nullptr);
    platform::os::SetAfterStepIntoPlace(nullptr);
    EXPECT_EQ(Contents("target"), c.target) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(Status("target").st_mtime, kBaseTime + 100) << c.name;
    }
    EXPECT_EQ(RawNames(""), (std::vector<std::string>{"source", "target"})) << c.name;
    unlink(Path("target").c_str());
    unlink(Path("source").c_str());
  }
  platform::os::RefuseNamingUnnamedFiles(false);
}

TEST_F(PosixFileSystemTest, SaveFoundAfterTheExchangeKeepsANameOfItsOwnUnderALongName) {
  // The target's name with ".tandrel-saved-" and the rest after it is longer than a name may
  // be: a shorter one is made beside it.
  static std::string leaf;
  leaf = std::string(240, 'n');
  stepRoot = root_;
  MakeFile("source", "new", kBaseTime + 100);
  MakeFile(leaf, "old", kBaseTime);
  const FileIdentity seen = SeenIdentity(root_, leaf.c_str());
  int sourceHandle = platform::OpenRegularNoFollow(Path("source").c_str());
  int handle = platform::BeginReplacement(Path(leaf).c_str(), sourceHandle,
                                          platform::ReplaceMode::kUpdate, seen);
  platform::CloseFile(sourceHandle);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(platform::WriteFile(handle, "new", 3), 3);
  // An editor-style save just before the exchange; then, before the swap back, the copy at
  // the target's name replaced by another file.
  platform::os::SetBeforeStepIntoPlace([] {
    const std::string saved = stepRoot + "/saved";
    int fd = open(saved.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(write(fd, "edited", 6), 6);
    close(fd);
    ASSERT_EQ(rename(saved.c_str(), (stepRoot + "/" + leaf).c_str()), 0);
  });
  static bool meddled = false;
  meddled = false;
  platform::os::SetAfterExchange([] {
    if (!meddled) {
      meddled = true;
      const std::string other = stepRoot + "/other";
      int fd = open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_EQ(write(fd, "third", 5), 5);
      close(fd);
      ASSERT_EQ(rename(other.c_str(), (stepRoot + "/" + leaf).c_str()), 0);
    }
  });
  const int committed = platform::CommitReplacement(handle, Path(leaf).c_str());
  platform::os::SetBeforeStepIntoPlace(nullptr);
  platform::os::SetAfterExchange(nullptr);
  if (!meddled) {
    GTEST_SKIP() << "the file system here cannot exchange two names";
  }
  EXPECT_EQ(committed, -1);
  EXPECT_EQ(Contents(leaf), "edited");
  std::string keptName;
  for (const std::string& name : RawNames("")) {
    EXPECT_EQ(name.find(".tandrel-partial-"), std::string::npos) << name;
    if (name.find(".tandrel-saved-") != std::string::npos) {
      keptName = name;
    }
  }
  ASSERT_NE(keptName, "");
  EXPECT_EQ(keptName.compare(0, 120, leaf, 0, 120), 0) << keptName;
  EXPECT_EQ(Contents(keptName), "third");
}

TEST_F(PosixFileSystemTest, SignalToEndTheRunWaitsUntilTheSaveHasItsNameBack) {
  stepRoot = root_;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string label = strsignal(signal);
    MakeFile("source", "new", kBaseTime + 100);
    MakeFile("target", "old", kBaseTime);
    const FileIdentity seen = SeenIdentity(root_, "target");
    static int sent = 0;
    sent = signal;
    pid_t child = fork();
    if (child == 0) {
      // An editor-style save just before the exchange, and the signal right after it.
      platform::os::SetBeforeStepIntoPlace([] {
        const std::string saved = stepRoot + "/saved";
        int fd = open(saved.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, "edited", 6) != 6 || close(fd) != 0 ||
            rename(saved.c_str(), (stepRoot + "/target").c_str()) != 0) {
          _exit(10);
        }
      });
      platform::os::SetAfterExchange([] { kill(getpid(), sent); });
      int sourceHandle = platform::OpenRegularNoFollow((stepRoot + "/source").c_str());
      int handle = platform::BeginReplacement((stepRoot + "/target").c_str(), sourceHandle,
                                              platform::ReplaceMode::kUpdate, seen);
      if (handle <= 0 || platform::WriteFile(handle, "new", 3) != 3) {
        _exit(11);
      }
      platform::CommitReplacement(handle, (stepRoot + "/target").c_str());
      _exit(12);  // the signal ends the process before this, or no exchange was made
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 12 && Contents("target") == "edited") {
      GTEST_SKIP() << "the file system here cannot exchange two names";
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << label << " " << status;
    EXPECT_EQ(Contents("target"), "edited") << label;
    // What the run left under a temporary name is its own copy, for a later scan to remove.
    for (const std::string& name : RawNames("")) {
      if (name.find(".tandrel-partial-") != std::string::npos) {
        EXPECT_EQ(Contents(name), "new") << label;
        unlink(Path(name).c_str());
      }
    }
    unlink(Path("target").c_str());
    unlink(Path("source").c_str());
  }
}

// --- What is learned of a file system

// An ext4 of the test's own at `directory`/mnt (`directory` is made here), with the file
// "source" in it. Empty where one can be had here; else why not.
std::string MountExt4(const std::string& directory, std::unique_ptr<LoopMount>* mount) {
  if (geteuid() != 0) {
    return "mounting a loop device takes root";
  }
  if (std::system("command -v mkfs.ext4 >/dev/null") != 0) {
    return "mkfs.ext4 is missing";
  }
  std::filesystem::create_directory(directory);
  *mount = std::make_unique<LoopMount>(directory, "mkfs.ext4 -q -F");
  if (!(*mount)->mounted()) {
    return "the kernel could not mount ext4 on a loop device";
  }
  const std::string source = (*mount)->point() + "/source";
  int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0 || write(fd, "new", 3) != 3) {
    return "source: " + std::string(std::strerror(errno));
  }
  close(fd);
  return "";
}

// The services' uses of the file system at `directory` (relative) that learn what they keep
// of it, as a run makes them: a listing (its clock, whether inode numbers persist), an add
// (unnamed files and how they are named), the read of a copy's stamp. The changes are
// flushed and the copy removed after, so that the services hold nothing else open there.
// With `stampFirst`, the source's stamp is read before the rest.
void UseAsARunDoes(PosixFileSystemTest* test, const std::string& directory, bool stampFirst) {
  FileStamp stamp;
  const int source = platform::OpenRegularNoFollow(test->Path(directory + "/source").c_str());
  ASSERT_GT(source, 0);
  if (stampFirst) {
    EXPECT_EQ(platform::GetFileStamp(source, &stamp), 0);
  }
  EXPECT_EQ(test->Search(directory),
            (std::vector<std::string>{". 16", ".. 16", "lost+found 16", "source 0"}));
  const int handle = platform::BeginReplacement(test->Path(directory + "/added").c_str(), source,
                                                platform::ReplaceMode::kAdd, 0);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(platform::WriteFile(handle, "new", 3), 3);
  EXPECT_EQ(platform::GetFileStamp(source, &stamp), 0);
  EXPECT_EQ(platform::SetFileStamp(handle, stamp), 0);
  EXPECT_EQ(platform::CommitReplacement(handle, test->Path(directory + "/added").c_str()), 0);
  EXPECT_EQ(platform::CloseFile(source), 0);
  EXPECT_EQ(platform::FlushChanges(), 0);
  EXPECT_EQ(test->Contents(directory + "/added"), "new");
  EXPECT_EQ(unlink(test->Path(directory + "/added").c_str()), 0);
}

// What the services learn of a file system is kept with one handle of their own on it, which
// keeps it mounted: unmounted, another file system mounted after it could get its device
// number at once and be taken for it. The handle is a directory's where the first use had one,
// else the file's.
TEST_F(PosixFileSystemTest, WhatIsLearnedOfAFileSystemKeepsItMounted) {
  static const struct {
    const char* name;
    bool stampFirst;
    const char* pinned;  // what the handle kept names, below the mount
  } cases[] = {
      {"learned first by a listing", false, ""},
      {"learned first through a file's handle", true, "/source"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<LoopMount> mount;
    const std::string whyNot = MountExt4(Path("ext4"), &mount);
    if (!whyNot.empty()) {
      GTEST_SKIP() << whyNot;
    }
    const std::vector<std::string> before = OpenDescriptors();
    UseAsARunDoes(this, "ext4/mnt", c.stampFirst);
    std::vector<std::string> kept;
    for (const std::string& open : OpenDescriptors()) {
      if (std::find(before.begin(), before.end(), open) == before.end()) {
        kept.push_back(open.substr(open.find(" -> ") + 4));
      }
    }
    EXPECT_EQ(kept, std::vector<std::string>{mount->point() + c.pinned}) << c.name;
    int result = mount->Unmount();
    const int error = errno;
    EXPECT_EQ(result, -1) << c.name;
    EXPECT_EQ(error, EBUSY) << c.name;
    // Forgotten, the file system is free to go.
    platform::os::ForgetDeviceFacts();
    EXPECT_EQ(OpenDescriptors(), before) << c.name;
    result = mount->Unmount();
    EXPECT_EQ(result, 0) << c.name << ": " << std::strerror(errno);
    mount.reset();
    std::filesystem::remove_all(Path("ext4"));
  }
}

// Where no such handle can be had, nothing learned is kept: every use asks again, and works as
// where nothing is known (a copy starts from a named file). Once one can be had, what is
// learned is kept and not asked again.
TEST_F(PosixFileSystemTest, WhatCannotBeKeptIsAskedAgain) {
  std::unique_ptr<LoopMount> mount;
  const std::string whyNot = MountExt4(Path("ext4"), &mount);
  if (!whyNot.empty()) {
    GTEST_SKIP() << whyNot;
  }
  const int pinCall = static_cast<int>(platform::os::SystemCall::kPinDevice);
  const std::vector<std::string> before = OpenDescriptors();
  ChooseAnswers({{platform::os::SystemCall::kPinDevice, EMFILE}});
  int perUse = 0;
  for (int use = 1; use <= 3; ++use) {
    UseAsARunDoes(this, "ext4/mnt", false);
    EXPECT_EQ(OpenDescriptors(), before) << use;
    if (use == 1) {
      perUse = injectedCalls[pinCall];
      EXPECT_GT(perUse, 0);
    }
    EXPECT_EQ(injectedCalls[pinCall], perUse * use) << use;
  }
  ChooseAnswers({});
  UseAsARunDoes(this, "ext4/mnt", false);
  EXPECT_EQ(OpenDescriptors().size(), before.size() + 1);
  // The handle is taken once, with the first answer.
  EXPECT_EQ(injectedCalls[pinCall], 1);
  UseAsARunDoes(this, "ext4/mnt", false);
  EXPECT_EQ(injectedCalls[pinCall], 1);
  platform::os::SetInjectedFailure(nullptr);
  platform::os::ForgetDeviceFacts();
  EXPECT_EQ(mount->Unmount(), 0) << std::strerror(errno);
}

}  // namespace
