// A tree that lies inside the other tree of its pair: neither is copied into itself, whatever
// the spelling of the paths, and the pair settles on the second run.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

class E2eNestedTreeTest : public EndToEndTest {
 protected:
  // Runs the pair twice: the first run must print `firstRun`'s pair block, the second run no
  // line of a change, and neither may report a problem.
  void RunTwice(const std::string& source, const std::string& destination,
                const std::string& firstRun, const std::string& label) {
    ExpectRun(Run({Native(source), Native(destination)}), CommandRun(firstRun), 0,
              label + ", first run");
    const Tree settled = Snapshot();
    const std::string plain = source[0] == '!' ? source.substr(1) : source;
    const std::string emptyPasses = source[0] == '!' ? OneWayPair(plain, destination, "")
                                                     : TwoWayPair(plain, destination, "", "");
    ExpectRun(Run({Native(source), Native(destination)}), CommandRun(emptyPasses), 0,
              label + ", second run");
    EXPECT_EQ(Snapshot(), settled) << label;
  }
};

TEST_F(E2eNestedTreeTest, BackupIntoASubfolderCopiesTheRestOfTheTree) {
  Make({{"a", 'd', ""},
        {"a/f", 'f', "file"},
        {"a/d", 'd', ""},
        {"a/d/g", 'f', "deeper"},
        {"a/backup", 'd', ""}});
  Tree expected = Snapshot();
  expected["a/backup/f"] = expected["a/f"];
  expected["a/backup/d"] = expected["a/d"];
  expected["a/backup/d/g"] = expected["a/d/g"];
  RunTwice("a", "a/backup",
           TwoWayPair("a", "a/backup",
                      Creating("a/backup/d") + Adding("a/backup/d/g") + Adding("a/backup/f"), ""),
           "a into a/backup");
  EXPECT_EQ(Snapshot(), expected);
}

TEST_F(E2eNestedTreeTest, SubfolderSynchronisedWithItsParent) {
  Make({{"a", 'd', ""}, {"a/f", 'f', "file"}, {"a/sub", 'd', ""}, {"a/sub/g", 'f', "sub"}});
  Tree expected = Snapshot();
  expected["a/g"] = expected["a/sub/g"];
  expected["a/sub/f"] = expected["a/f"];
  RunTwice("a/sub", "a", TwoWayPair("a/sub", "a", Adding("a/g"), Adding("a/sub/f")),
           "a/sub with a");
  EXPECT_EQ(Snapshot(), expected);
}

TEST_F(E2eNestedTreeTest, LevelGrownByAnEarlierRunIsLeftAlone) {
  Make({{"a", 'd', ""},
        {"a/f", 'f', "file"},
        {"a/backup", 'd', ""},
        {"a/backup/f", 'f', "file"},
        {"a/backup/backup", 'd', ""},
        {"a/backup/backup/f", 'f', "file"},
        {"a/backup/backup/backup", 'd', ""}});
  const Tree before = Snapshot();
  RunTwice("a", "a/backup", TwoWayPair("a", "a/backup", "", ""), "grown a/backup/backup");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(E2eNestedTreeTest, NestedThreeLevelsDeep) {
  Make({{"a", 'd', ""},
        {"a/f", 'f', "file"},
        {"a/x", 'd', ""},
        {"a/x/y", 'd', ""},
        {"a/x/y/g", 'f', "deep"},
        {"a/x/y/backup", 'd', ""}});
  Tree expected = Snapshot();
  expected["a/x/y/backup/f"] = expected["a/f"];
  expected["a/x/y/backup/x"] = expected["a/x"];
  expected["a/x/y/backup/x/y"] = expected["a/x/y"];
  expected["a/x/y/backup/x/y/g"] = expected["a/x/y/g"];
  const std::string inner = "a/x/y/backup";
  RunTwice("a", inner,
           TwoWayPair("a", inner,
                      Adding(inner + "/f") + Creating(inner + "/x") + Creating(inner + "/x/y") +
                          Adding(inner + "/x/y/g"),
                      ""),
           "three levels");
  EXPECT_EQ(Snapshot(), expected);
}

// Where the file system tells names apart by case, a directory whose name differs from the
// inner root's only in case is a directory of its own: it is synchronised like any other, and
// the pair settles. (Where names ignore case, both names are the inner root, left out.)
TEST_F(E2eNestedTreeTest, CaseTwinOfTheInnerRootIsADirectoryOfItsOwn) {
  TANDREL_POSIX_ONLY("names that differ only in case");
  Make({{"a", 'd', ""}, {"a/f", 'f', "file"}, {"a/Backup", 'd', ""}});
  if (Exists("a/backup")) {
    GTEST_SKIP() << "the file system of the test folder ignores the case of names";
  }
  Make({{"a/backup", 'd', ""}, {"a/backup/g", 'f', "twin"}});
  Tree expected = Snapshot();
  expected["a/Backup/f"] = expected["a/f"];
  expected["a/Backup/backup"] = expected["a/backup"];
  expected["a/Backup/backup/g"] = expected["a/backup/g"];
  RunTwice(
      "a", "a/Backup",
      TwoWayPair("a", "a/Backup",
                 Creating("a/Backup/backup") + Adding("a/Backup/backup/g") + Adding("a/Backup/f"),
                 ""),
      "a into a/Backup beside a/backup");
  EXPECT_EQ(Snapshot(), expected);
}

// A level grown in another case of its letters maps onto the inner root too where names
// ignore case, and is left alone; where they do not, it is a directory of its own.
TEST_F(E2eNestedTreeTest, LevelGrownInAnotherCase) {
  TANDREL_POSIX_ONLY("names that differ only in case");
  Make({{"a", 'd', ""},
        {"a/f", 'f', "file"},
        {"a/backup", 'd', ""},
        {"a/backup/f", 'f', "file"},
        {"a/backup/BACKUP", 'd', ""},
        {"a/backup/BACKUP/g", 'f', "grown"}});
  const Tree before = Snapshot();
  if (Exists("a/BACKUP")) {
    RunTwice("a", "a/backup", TwoWayPair("a", "a/backup", "", ""), "grown in another case");
    EXPECT_EQ(Snapshot(), before);
    return;
  }
  Tree expected = before;
  expected["a/BACKUP"] = expected["a/backup/BACKUP"];
  expected["a/BACKUP/g"] = expected["a/backup/BACKUP/g"];
  RunTwice("a", "a/backup",
           TwoWayPair("a", "a/backup", "", Creating("a/BACKUP") + Adding("a/BACKUP/g")),
           "a directory of its own in another case");
  EXPECT_EQ(Snapshot(), expected);
}

TEST_F(E2eNestedTreeTest, SameDirectoryTwiceGivesEmptyPasses) {
  Make({{"a", 'd', ""}, {"a/f", 'f', "file"}, {"a/d", 'd', ""}, {"a/d/g", 'f', "deeper"}});
  const Tree before = Snapshot();
  static const struct {
    const char* source;
    const char* destination;
  } cases[] = {{"a", "a"}, {"a", "./a/"}, {"!./a", "a/d/.."}};
  for (const auto& c : cases) {
    const std::string label = std::string(c.source) + " with " + c.destination;
    const std::string plain = c.source[0] == '!' ? c.source + 1 : c.source;
    const std::string block = c.source[0] == '!' ? OneWayPair(plain, c.destination, "")
                                                 : TwoWayPair(plain, c.destination, "", "");
    ExpectRun(Run({Native(c.source), Native(c.destination)}), CommandRun(block), 0, label);
    EXPECT_EQ(Snapshot(), before) << label;
  }
}

TEST_F(E2eNestedTreeTest, NoSpellingOfThePathHidesIt) {
  TANDREL_POSIX_ONLY("a symbolic link to a directory");
  Make({{"a", 'd', ""}, {"a/f", 'f', "file"}, {"a/backup", 'd', ""}, {"other", 'd', ""}});
  MakeSymlink("link", "a");
  MakeSymlink("other/up", "../a/backup");
  Tree expected = Snapshot();
  expected["a/backup/f"] = expected["a/f"];
  RunTwice("link", "other/up", TwoWayPair("link", "other/up", Adding("other/up/f"), ""),
           "through links on both sides");
  EXPECT_EQ(Snapshot(), expected);
}

// Bind mounts made in a mount namespace of the test's own, undone when it ends: the
// namespace goes with the process, so no mount outlives a test that crashes. Under a runner
// the programs it starts must see the mounts too, and Wine's server, which opens the files,
// is no child of the test: there the mounts go only into a namespace that the whole run was
// given, the server's too, named by TANDREL_RUNNER_MOUNTS (as /proc/self/ns/mnt names it;
// .ci/windows sets it where it runs in one of its own).
class BindMounts {
 public:
  // Empty when bind mounts can be made here; else why not.
  static std::string Unavailable() {
    if (UnderRunner()) {
      const char* given = std::getenv("TANDREL_RUNNER_MOUNTS");
      char own[64] = {};
      if (given == nullptr) {
        return "no mount namespace of the whole run's own is named in TANDREL_RUNNER_MOUNTS, "
               "which the runner's programs would see";
      }
      if (readlink("/proc/self/ns/mnt", own, sizeof(own) - 1) < 0 || std::string(own) != given) {
        return std::string("TANDREL_RUNNER_MOUNTS names ") + given +
               ", which is not the test's mount namespace";
      }
      return "";
    }
    if (unshare(CLONE_NEWNS) != 0) {
      return std::string("no mount namespace of the test's own: ") + std::strerror(errno);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mounts cannot be made private: ") + std::strerror(errno);
    }
    return "";
  }
  BindMounts() = default;
  BindMounts(const BindMounts&) = delete;
  BindMounts& operator=(const BindMounts&) = delete;
  ~BindMounts() { UnmountAll(); }

  // Mounts the directory `from` at `at`, an existing directory; false with errno set.
  bool Bind(const std::string& from, const std::string& at) {
    if (mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return false;
    }
    mounted_.push_back(at);
    return true;
  }

  void UnmountAll() {
    while (!mounted_.empty()) {
      umount2(mounted_.back().c_str(), MNT_DETACH);
      mounted_.pop_back();
    }
  }

 private:
  std::vector<std::string> mounted_;
};

// A tree mounted inside its pair (or inside itself) is the other root met by another path:
// it is left out wherever it is met, so three runs make the trees one run makes, and the
// later runs find nothing to do.
TEST_F(E2eNestedTreeTest, TreeBoundInsideItsPairIsNotCopiedIntoItself) {
  const std::string why = BindMounts::Unavailable();
  if (!why.empty()) {
    GTEST_SKIP() << "bind mounts cannot be made: " << why;
  }
  static const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> binds;  // directory, mounted at
  } cases[] = {
      {"destination inside the source", {{"p/dst", "p/src/mirror"}}},
      {"source inside the destination", {{"p/src", "p/dst/mirror"}}},
      {"destination reached twice", {{"p/dst", "p/src/m1"}, {"p/dst", "p/src/a/m2"}}},
      {"source inside itself", {{"p/src", "p/src/a/loop"}}},
  };
  for (const auto& c : cases) {
    Make({{"p", 'd', ""},
          {"p/src", 'd', ""},
          {"p/src/f", 'f', "file"},
          {"p/src/a", 'd', ""},
          {"p/src/a/g", 'f', "deeper"},
          {"p/dst", 'd', ""}});
    for (const auto& bind : c.binds) {
      MakeDir(bind.second);
    }
    const Tree before = Snapshot();
    BindMounts mounts;
    for (const auto& bind : c.binds) {
      ASSERT_TRUE(mounts.Bind(root() + "/" + bind.first, root() + "/" + bind.second))
          << c.name << ": mount --bind " << bind.first << " " << bind.second << ": "
          << std::strerror(errno);
    }
    for (int run = 1; run <= 3; ++run) {
      const std::string changes =
          run == 1 ? Creating("p/dst/a") + Adding("p/dst/a/g") + Adding("p/dst/f") : "";
      ExpectRun(Run({Native("p/src"), Native("p/dst")}),
                CommandRun(TwoWayPair("p/src", "p/dst", changes, "")), 0,
                std::string(c.name) + ", run " + std::to_string(run));
    }
    mounts.UnmountAll();
    Tree expected = before;
    expected["p/dst/a"] = expected["p/src/a"];
    expected["p/dst/a/g"] = expected["p/src/a/g"];
    expected["p/dst/f"] = expected["p/src/f"];
    EXPECT_EQ(Snapshot(), expected) << c.name;
    Remove("p");
  }
}

// A level that an earlier run grew through a bind mount is no entry left out: the pass back
// cannot make it at the mount and says so on every run, and nothing is copied into it.
TEST_F(E2eNestedTreeTest, LevelGrownThroughABindMountIsReported) {
  const std::string why = BindMounts::Unavailable();
  if (!why.empty()) {
    GTEST_SKIP() << "bind mounts cannot be made: " << why;
  }
  Make({{"p", 'd', ""},
        {"p/src", 'd', ""},
        {"p/src/f", 'f', "file"},
        {"p/src/mirror", 'd', ""},
        {"p/dst", 'd', ""},
        {"p/dst/f", 'f', "file"},
        {"p/dst/mirror", 'd', ""},
        {"p/dst/mirror/f", 'f', "file"}});
  const Tree before = Snapshot();
  BindMounts mounts;
  ASSERT_TRUE(mounts.Bind(root() + "/p/dst", root() + "/p/src/mirror")) << std::strerror(errno);
  for (int run = 1; run <= 2; ++run) {
    ExpectRun(Run({Native("p/src"), Native("p/dst")}),
              CommandRun(TwoWayPair("p/src", "p/dst", "",
                                    Creating("p/src/mirror") + CouldNotMake("p/src/mirror"))),
              1, "run " + std::to_string(run));
  }
  mounts.UnmountAll();
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace e2e
