// Permission bits and ownership of the files a run writes, and targets it must not replace.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

using E2ePermissionsTest = EndToEndTest;

TEST_F(E2ePermissionsTest, AddedFileHasTheSourceBitsPlusOwnerWriteUnderTheUmask) {
  TANDREL_POSIX_ONLY("permission bits");
  static const struct {
    const char* name;
    unsigned sourceMode;
    unsigned umask;
    unsigned expected;
  } cases[] = {
      {"ordinary", 0644, 022, 0644},
      {"read-only for all", 0444, 022, 0644},
      {"owner read only", 0400, 022, 0600},
      {"private stays private", 0600, 0, 0600},
      {"private and read-only", 0400, 0, 0600},
      {"executable", 0755, 022, 0755},
      {"umask takes group write and all of other", 0777, 027, 0750},
      {"umask takes everything but the owner", 0666, 077, 0600},
      {"set-user-ID dropped", 04755, 022, 0755},
      {"set-group-ID dropped", 02755, 022, 0755},
      {"sticky dropped", 01644, 022, 0644},
      {"all three dropped", 07777, 0, 0777},
  };
  for (const auto& c : cases) {
    Make({{"src", 'd', ""}, {"dst", 'd', ""}, {"src/f", 'f', "x", kBaseTime, c.sourceMode}});
    RunOptions options;
    options.umask = c.umask;
    ExpectRun(Run({"!src", "dst"}, options), CommandRun(OneWayPair("src", "dst", Adding("dst/f"))),
              0, c.name);
    const Tree after = Snapshot();
    EXPECT_EQ(after.at("dst/f"), FileNode("x", kBaseTime, c.expected)) << c.name;
    EXPECT_EQ(after.at("src/f").mode, c.sourceMode) << c.name;
    Remove("src");
    Remove("dst");
  }
}

TEST_F(E2ePermissionsTest, CreatedDirectoryHasFullBitsUnderTheUmask) {
  TANDREL_POSIX_ONLY("permission bits");
  static const struct {
    const char* name;
    unsigned sourceMode;
    unsigned umask;
    unsigned expected;
  } cases[] = {
      {"private source, umask 022", 0700, 022, 0755},
      {"open source, umask 077", 0777, 077, 0700},
      {"umask 027", 0755, 027, 0750},
  };
  for (const auto& c : cases) {
    Make({{"src", 'd', ""}, {"dst", 'd', ""}, {"src/d", 'd', "", kBaseTime, c.sourceMode}});
    RunOptions options;
    options.umask = c.umask;
    ExpectRun(Run({"!src", "dst"}, options),
              CommandRun(OneWayPair("src", "dst", Creating("dst/d"))), 0, c.name);
    EXPECT_EQ(Snapshot().at("dst/d").mode, c.expected) << c.name;
    Remove("src");
    Remove("dst");
  }
}

TEST_F(E2ePermissionsTest, UpdatedFileKeepsItsBitsAndOwner) {
  TANDREL_POSIX_ONLY("permission bits");
  static const struct {
    const char* name;
    unsigned sourceMode;
    unsigned targetMode;
  } cases[] = {
      {"narrower target", 0755, 0640},
      {"private target", 0644, 0600},
      {"wider target", 0600, 0666},
  };
  for (const auto& c : cases) {
    Make({{"src", 'd', ""},
          {"dst", 'd', ""},
          {"src/f", 'f', "new contents", kBaseTime + 2, c.sourceMode},
          {"dst/f", 'f', "old", kBaseTime, c.targetMode}});
    const bool root = geteuid() == 0;
    if (root) {
      ASSERT_EQ(lchown((this->root() + "/dst/f").c_str(), 65534, 65534), 0);
    }
    ExpectRun(Run({"src", "dst"}), CommandRun(TwoWayPair("src", "dst", Updating("dst/f"), "")), 0,
              c.name);
    EXPECT_EQ(Snapshot().at("dst/f"), FileNode("new contents", kBaseTime + 2, c.targetMode))
        << c.name;
    struct stat status;
    ASSERT_EQ(lstat((this->root() + "/dst/f").c_str(), &status), 0);
    if (root) {
      EXPECT_EQ(status.st_uid, 65534u) << c.name;
      EXPECT_EQ(status.st_gid, 65534u) << c.name;
    }
    Remove("src");
    Remove("dst");
  }
}

TEST_F(E2ePermissionsTest, UpdatedSetIdFileKeepsItsBitsAsAnOrdinaryUser) {
  TANDREL_NEED_ORDINARY_USER();
  static const struct {
    const char* name;
    unsigned targetMode;
  } cases[] = {
      {"set-user-ID", 04755},
      {"set-group-ID", 02755},
  };
  for (const auto& c : cases) {
    Make({{"src", 'd', ""},
          {"dst", 'd', ""},
          {"src/f", 'f', "new contents", kBaseTime + 2},
          {"dst/f", 'f', "old", kBaseTime, c.targetMode}});
    GiveToOrdinaryUser();
    // Changing the owner clears the set-ID bits; they are set again by their new owner's side.
    Chmod("dst/f", c.targetMode);
    ASSERT_EQ(Snapshot().at("dst/f"), FileNode("old", kBaseTime, c.targetMode)) << c.name;
    RunOptions asUser;
    asUser.ordinaryUser = true;
    ExpectRun(Run({"src", "dst"}, asUser),
              CommandRun(TwoWayPair("src", "dst", Updating("dst/f"), "")), 0, c.name);
    EXPECT_EQ(Snapshot().at("dst/f"), FileNode("new contents", kBaseTime + 2, c.targetMode))
        << c.name;
    Remove("src");
    Remove("dst");
  }
}

TEST_F(E2ePermissionsTest, TargetWithoutOwnerWriteIsNotReplaced) {
  TANDREL_POSIX_ONLY("permission bits");
  static const struct {
    const char* name;
    unsigned targetMode;
    bool ordinaryUser;
  } cases[] = {
      {"read-only, as root", 0444, false},
      {"read and execute, as root", 0555, false},
      {"others may write, as root", 0466, false},
      {"no bits at all, as root", 0, false},
      {"read-only, as an ordinary user", 0444, true},
      {"others may write, as an ordinary user", 0466, true},
  };
  for (const auto& c : cases) {
    if (c.ordinaryUser) {
      std::string whyNot;
      if (!OrdinaryUserAvailable(&whyNot)) {
        continue;
      }
    }
    Make({{"src", 'd', ""},
          {"dst", 'd', ""},
          {"src/f", 'f', "new", kBaseTime + 2},
          {"dst/f", 'f', "old", kBaseTime, c.targetMode}});
    if (c.ordinaryUser) {
      GiveToOrdinaryUser();
    }
    const Tree before = Snapshot();
    RunOptions options;
    options.ordinaryUser = c.ordinaryUser;
    ExpectRun(Run({"src", "dst"}, options),
              CommandRun(TwoWayPair("src", "dst",
                                    Updating("dst/f") + CouldNotUpdate("dst/f", "src/f"), "")),
              1, c.name);
    EXPECT_EQ(Snapshot(), before) << c.name;
    Remove("src");
    Remove("dst");
  }
}

TEST_F(E2ePermissionsTest, CopyThatCannotBeMadeLeavesBothSidesAlone) {
  TANDREL_NEED_ORDINARY_USER();
  static const struct {
    const char* name;
    unsigned sourceMode;
    unsigned targetDirectoryMode;
    bool targetExists;
  } cases[] = {
      {"add from an unreadable source", 0, 0755, false},
      {"update from an unreadable source", 0, 0755, true},
      {"add into a directory that cannot be written", 0644, 0555, false},
      {"update in a directory that cannot be written", 0644, 0555, true},
  };
  for (const auto& c : cases) {
    Make({{"src", 'd', ""}, {"dst", 'd', ""}, {"src/f", 'f', "new", kBaseTime + 2, c.sourceMode}});
    if (c.targetExists) {
      MakeFile("dst/f", "old");
    }
    Chmod("dst", c.targetDirectoryMode);
    GiveToOrdinaryUser();
    const Tree before = Snapshot();
    RunOptions asUser;
    asUser.ordinaryUser = true;
    const std::string lines = c.targetExists ? Updating("dst/f") + CouldNotUpdate("dst/f", "src/f")
                                             : Adding("dst/f") + CouldNotAdd("dst/f");
    ExpectRun(Run({"src", "dst"}, asUser), CommandRun(TwoWayPair("src", "dst", lines, "")), 1,
              c.name);
    EXPECT_EQ(Snapshot(), before) << c.name;
    Remove("src");
    Remove("dst");
  }
}

}  // namespace
}  // namespace e2e
