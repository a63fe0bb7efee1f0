// Runs at the edges of what the system allows: a full disk, a very deep tree, paths past the
// limit, and a process that may have neither a second thread nor much memory.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

std::string Repeat(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += piece;
  }
  return text;
}

// The deepest level at which a directory `a` below `base` still leaves room to name its
// contents (a separator and three more characters).
// The first pass that copies a chain of `depth` directories named "a" with a file "f" at its
// bottom into dst.
std::string ChainCopied(int depth) {
  std::string lines;
  std::string path = "dst";
  for (int level = 1; level <= depth; ++level) {
    path += "/a";
    lines += Creating(path);
  }
  return lines + Adding(path + "/f");
}

int DeepestDirectoryLevel(const std::string& base) {
  return static_cast<int>((kMaxPath - base.size() - 4) / 2);
}

using E2eLimitsTest = EndToEndTest;

// The binary under test, as the harness finds it.
std::string BinaryUnderTest() {
  const char* given = std::getenv("TANDREL_BINARY");
  return std::filesystem::absolute(given != nullptr ? given : TANDREL_DEFAULT_BINARY).string();
}

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `words` (a program that sets limits, then the binary) in `directory` and gathers what
// it writes, as the harness does for the binary itself.
RunResult RunCommand(const std::vector<std::string>& words, const std::string& directory) {
  RunResult result;
  std::vector<char*> argv;
  std::vector<std::string> copies = words;
  for (std::string& word : copies) {
    argv.push_back(&word[0]);
  }
  argv.push_back(nullptr);
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) {
    ADD_FAILURE() << "pipe";
    return result;
  }
  pid_t child = fork();
  if (child == 0) {
    if (dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 || chdir(directory.c_str()) != 0) {
      _exit(126);
    }
    close(out[0]);
    close(err[0]);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  struct pollfd watched[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0 && poll(watched, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) {
        continue;
      }
      char block[65536];
      ssize_t got = read(watched[i].fd, block, sizeof(block));
      if (got > 0) {
        into[i]->append(block, static_cast<std::size_t>(got));
      } else {
        close(watched[i].fd);
        watched[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

TEST_F(E2eLimitsTest, FullDiskLeavesTheTargetAsItWas) {
  TANDREL_NEED_ORDINARY_USER();
  TANDREL_POSIX_ONLY("a file size limit");
  const std::string big(256 * 1024, 'b');
  static const struct {
    const char* name;
    bool targetExists;
  } cases[] = {
      {"add", false},
      {"update", true},
  };
  for (const auto& c : cases) {
    Make({{"src", 'd', ""},
          {"dst", 'd', ""},
          {"src/big", 'f', big, kBaseTime + 2},
          {"src/small", 'f', "fits"}});
    if (c.targetExists) {
      MakeFile("dst/big", "old contents");
    }
    GiveToOrdinaryUser();
    const Tree before = Snapshot();
    Tree expected = before;
    expected["dst/small"] = before.at("src/small");
    RunOptions options;
    options.ordinaryUser = true;
    options.fileSizeLimit = 64 * 1024;
    const std::string bigLines = c.targetExists
                                     ? Updating("dst/big") + CouldNotUpdate("dst/big", "src/big")
                                     : Adding("dst/big") + CouldNotAdd("dst/big");
    ExpectRun(Run({"src", "dst"}, options),
              CommandRun(TwoWayPair("src", "dst", bigLines + Adding("dst/small"), "")), 1, c.name);
    // Also shows that no temporary file was left beside the target.
    EXPECT_EQ(Snapshot(), expected) << c.name;
    Remove("src");
    Remove("dst");
  }
}

TEST_F(E2eLimitsTest, DeepTreeIsSynchronisedWhole) {
  // Under a runner such as Wine every path becomes an absolute host path, which the host's
  // own limit cuts short long before the program's.
  TANDREL_POSIX_ONLY("paths near the limit");
  Make({{"src", 'd', ""}, {"dst", 'd', ""}});
  const int depth = std::min(2000, DeepestDirectoryLevel("src"));
  MakeChain("src", "a", depth, {{"f", "at the bottom"}});
  const std::string firstPass = ChainCopied(depth);
  ExpectRun(Run({"src", "dst"}), CommandRun(TwoWayPair("src", "dst", firstPass, "")), 0,
            "first run");
  std::string leaf;
  EXPECT_EQ(ChainDepth("dst", "a", "f", &leaf), depth);
  EXPECT_EQ(leaf, "at the bottom");
  ExpectRun(Run({"src", "dst"}), CommandRun(TwoWayPair("src", "dst", "", "")), 0, "second run");
}

TEST_F(E2eLimitsTest, DeepestTreeNeedsNoMoreThanASmallStackLimit) {
  // Under a runner such as Wine every path becomes an absolute host path, which the host's
  // own limit cuts short long before the program's.
  TANDREL_POSIX_ONLY("paths near the limit and a stack limit");
  Make({{"src", 'd', ""}, {"dst", 'd', ""}});
  const int depth = DeepestDirectoryLevel("src");
  MakeChain("src", "a", depth, {{"f", "at the bottom"}});
  const std::string firstPass = ChainCopied(depth);
  RunOptions smallStack;
  smallStack.stackLimit = 512 * 1024;
  ExpectRun(Run({"src", "dst"}, smallStack), CommandRun(TwoWayPair("src", "dst", firstPass, "")), 0,
            "first run");
  std::string leaf;
  EXPECT_EQ(ChainDepth("dst", "a", "f", &leaf), depth);
  EXPECT_EQ(leaf, "at the bottom");
  ExpectRun(Run({"src", "dst"}, smallStack), CommandRun(TwoWayPair("src", "dst", "", "")), 0,
            "second run");
}

// A tree deeper than the longest path goes as deep as the path limit lets the run go, under a
// 1 MiB stack limit: with no second process or thread allowed to the user, and with an address
// space too small for the stack the work is given where it may have it all.
TEST_F(E2eLimitsTest, DeepestTreeUnderEveryLimitEndsWithoutACrash) {
  TANDREL_POSIX_ONLY("limits set on the process");
  if (!OnPath("prlimit")) {
    GTEST_SKIP() << "prlimit (util-linux) is not installed";
  }
  const bool asRoot = geteuid() == 0;
  std::string noOrdinaryUser;
  const bool ordinaryUser = asRoot && OnPath("setpriv") && OrdinaryUserAvailable(&noOrdinaryUser);
  const std::string binary = BinaryUnderTest();
  const std::string stack = "--stack=1048576";
  static const std::vector<std::string> kAsOrdinaryUser = {"setpriv", "--reuid=65534",
                                                           "--regid=65534", "--clear-groups"};
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool skip;
    const char* whySkipped;
  };
  std::vector<std::string> oneProcess = {"prlimit", "--nproc=1:1", stack, binary, "src", "dst"};
  if (asRoot) {
    // Root may start processes past the limit: the run is made as an ordinary user.
    oneProcess.insert(oneProcess.begin(), kAsOrdinaryUser.begin(), kAsOrdinaryUser.end());
  }
  bool underAddressSanitizer = false;
#if defined(__SANITIZE_ADDRESS__)
  underAddressSanitizer = true;
#endif
  const Case cases[] = {
      {"stack limit of 1 MiB", {"prlimit", stack, binary, "src", "dst"}, false, ""},
      {"one process for the user", oneProcess, (asRoot && !ordinaryUser) || underAddressSanitizer,
       underAddressSanitizer ? "the leak checker of the address sanitizer needs a thread at exit"
                             : "no ordinary user here"},
      {"20,000 KiB of address space",
       {"prlimit", "--as=20480000", stack, binary, "src", "dst"},
       underAddressSanitizer,
       "the address sanitizer needs an address space without a limit"},
  };
  Make({{"src", 'd', ""}});
  const int lastLevel = DeepestDirectoryLevel("dst");
  MakeChain("src", "a", 3000, {{"f", "out of reach"}});
  std::string firstPass;
  std::string path = "dst";
  for (int level = 1; level <= lastLevel; ++level) {
    path += "/a";
    firstPass += Creating(path);
  }
  firstPass += TooLong("src" + Repeat("/a", lastLevel + 1));
  std::string skipped;  // the cases that cannot be run here, with the reason
  for (const Case& c : cases) {
    if (c.skip) {
      skipped += std::string(skipped.empty() ? "" : "; ") + c.name + ": " + c.whySkipped;
      continue;
    }
    Make({{"dst", 'd', ""}});
    if (asRoot) {
      GiveToOrdinaryUser();
    }
    const RunResult result = RunCommand(c.words, root());
    EXPECT_EQ(result.signal, 0) << c.name;
    ExpectRun(result, CommandRun(TwoWayPair("src", "dst", firstPass, "")), 1, c.name);
    std::string leaf;
    EXPECT_EQ(ChainDepth("dst", "a", "f", &leaf), lastLevel) << c.name;
    Remove("dst");
  }
  if (!skipped.empty()) {
    GTEST_SKIP() << skipped;
  }
}

TEST_F(E2eLimitsTest, DirectoryPastThePathLimitIsSkipped) {
  // Under a runner such as Wine every path becomes an absolute host path, which the host's
  // own limit cuts short long before the program's.
  TANDREL_POSIX_ONLY("paths near the limit");
  static const struct {
    const char* name;
    const char* source;
    const char* destination;
    bool sourceTooLongFirst;
  } cases[] = {
      {"source path too long", "src", "dst", true},
      {"only the target path too long", "s", "dst", false},
  };
  for (const auto& c : cases) {
    Make({{c.source, 'd', ""}, {c.destination, 'd', ""}});
    const std::string tooLongSide = c.sourceTooLongFirst ? c.source : c.destination;
    const int lastLevel = DeepestDirectoryLevel(tooLongSide);
    MakeChain(c.source, "a", lastLevel + 3, {{"f", "out of reach"}});
    std::string firstPass;
    std::string path = c.destination;
    for (int level = 1; level <= lastLevel; ++level) {
      path += "/a";
      firstPass += Creating(path);
    }
    firstPass += TooLong(tooLongSide + Repeat("/a", lastLevel + 1));
    ExpectRun(Run({c.source, c.destination}),
              CommandRun(TwoWayPair(c.source, c.destination, firstPass, "")), 1, c.name);
    std::string leaf;
    EXPECT_EQ(ChainDepth(c.destination, "a", "f", &leaf), lastLevel) << c.name;
    Remove(c.source);
    Remove(c.destination);
  }
}

TEST_F(E2eLimitsTest, FileExactlyAtThePathLimitIsCopied) {
  // Under a runner such as Wine every path becomes an absolute host path, which the host's
  // own limit cuts short long before the program's.
  TANDREL_POSIX_ONLY("paths near the limit");
  Make({{"src", 'd', ""}, {"dst", 'd', ""}});
  // Long directory names bring the path close to the limit, so that two file names of at most
  // 255 bytes end exactly at it and one character past it.
  const std::string directoryName(250, 'd');
  const std::size_t step = directoryName.size() + 1;
  std::size_t directories = 0;
  while (3 + directories * step + 1 + 254 < kMaxPath) {
    ++directories;
  }
  const std::size_t base = 3 + directories * step;
  const std::string fits(kMaxPath - base - 1, 'x');
  const std::string tooLong = fits + "x";
  MakeChain("src", directoryName, static_cast<int>(directories),
            {{fits, "fits"}, {tooLong, "does not"}});
  std::string sourcePath = "src";
  std::string targetPath = "dst";
  std::string firstPass;
  for (std::size_t i = 0; i < directories; ++i) {
    sourcePath += "/" + directoryName;
    targetPath += "/" + directoryName;
    firstPass += Creating(targetPath);
  }
  ASSERT_EQ((targetPath + "/" + fits).size(), kMaxPath);
  firstPass += Adding(targetPath + "/" + fits) + TooLong(sourcePath + "/" + tooLong);
  ExpectRun(Run({"src", "dst"}), CommandRun(TwoWayPair("src", "dst", firstPass, "")), 1);
  std::string copied;
  EXPECT_EQ(ChainDepth("dst", directoryName, fits, &copied), static_cast<int>(directories));
  EXPECT_EQ(copied, "fits");
}

}  // namespace
}  // namespace e2e
