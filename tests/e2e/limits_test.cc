// Runs at the edges of what the system allows: a full disk, a very deep tree and paths past
// the limit.
#include <algorithm>
#include <string>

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
