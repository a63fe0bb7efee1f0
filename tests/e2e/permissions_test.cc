// Permission bits and ownership of the files a run writes, and targets it must not replace.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

using E2ePermissionsTest = EndToEndTest;

// Giving a file to these ids, or taking them on, needs root, so the tests that use them look at
// geteuid() first.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

// Whether the user kOtherUser, with no group but kOtherGroup, can open `path` for reading.
bool OtherUserCanRead(const std::string& path) {
  // Giving up root cannot be undone in a process, so a child does it and the test process keeps
  // its identity for the cases that follow.
  pid_t child = fork();
  if (child < 0) {
    return false;
  }
  if (child == 0) {
    // The order matters: the supplementary groups and the group ids go first, because once the
    // user id is given up the process may no longer change them. The real, effective and saved ids
    // are all set, so nothing of root's remains.
    if (setgroups(0, nullptr) != 0 || setresgid(kOtherGroup, kOtherGroup, kOtherGroup) != 0 ||
        setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
      // _exit leaves without running the exit handlers or flushing the output buffers copied from
      // the test process. The status is 2 when the identity could not be changed, 1 when the file
      // could not be opened and 0 when it could.
      _exit(2);
    }
    // With O_NOFOLLOW a symbolic link at the end of the path counts as unreadable, so the answer
    // concerns the file itself.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    _exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  // The wait also reaps the child. A child ended by a signal does not count as having read the
  // file.
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The two ids of a file, read together by OwnerOf so that a test can compare both from a single
// look at the file.
struct Owner {
  uid_t uid;
  gid_t gid;
};

Owner OwnerOf(const std::string& path) {
  struct stat status;
  // lstat describes a symbolic link itself and not what it points to.
  if (lstat(path.c_str(), &status) != 0) {
    // When the file cannot be examined, both ids are the largest value of their type. That is
    // neither 0 nor one of the two constants above, so the comparisons in the tests fail instead
    // of passing by chance.
    return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  }
  return {status.st_uid, status.st_gid};
}

TEST_F(E2ePermissionsTest, AddedFileHasTheSourceBitsPlusOwnerWriteUnderTheUmask) {
  TANDREL_POSIX_ONLY("permission bits");
  // Every expected value is ((sourceMode & 0777) | 0200) & ~umask. For 0444 under 022 that is
  // 0644, and for 0777 under 027 it is 0750. The set-ID and sticky bits fall away in the first
  // step, so 07777 without a umask gives 0777.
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
    // The source must keep its own mode, including the bits that its copy does not get.
    EXPECT_EQ(after.at("src/f").mode, c.sourceMode) << c.name;
    // Both trees go after each case. With "dst/f" still there, the next run would have no file to
    // add.
    Remove("src");
    Remove("dst");
  }
}

TEST_F(E2ePermissionsTest, CreatedDirectoryHasTheSourceBitsPlusOwnerWriteUnderTheUmask) {
  TANDREL_POSIX_ONLY("permission bits");
  // The results are (sourceMode | 0300) & ~umask: 0500 without a umask becomes 0700, and 0555
  // under 022 becomes 0755. Unlike a file, a directory keeps its sticky bit, so 01777 stays 01777.
  static const struct {
    const char* name;
    unsigned sourceMode;
    unsigned umask;
    unsigned expected;
  } cases[] = {
      {"private source, umask 022", 0700, 022, 0700},
      {"open source, umask 077", 0777, 077, 0700},
      {"umask 027", 0755, 027, 0750},
      {"group may enter, no umask", 0750, 0, 0750},
      {"read-only source", 0555, 022, 0755},
      {"owner may only read", 0500, 0, 0700},
      {"sticky and open", 01777, 0, 01777},
  };
  for (const auto& c : cases) {
    Make({{"src", 'd', ""}, {"dst", 'd', ""}, {"src/d", 'd', "", kBaseTime, c.sourceMode}});
    RunOptions options;
    options.umask = c.umask;
    ExpectRun(Run({"!src", "dst"}, options),
              CommandRun(OneWayPair("src", "dst", Creating("dst/d"))), 0, c.name);
    EXPECT_EQ(Snapshot().at("dst/d").mode, c.expected) << c.name;
    // The owner's bits are put back before the removal, since some cases leave the source
    // directory without owner write.
    Chmod("src/d", 0755);
    Remove("src");
    Remove("dst");
  }
}

TEST_F(E2ePermissionsTest, FilesOfAPrivateDirectoryStayPrivateInItsCopy) {
  TANDREL_NEED_ORDINARY_USER();
  if (geteuid() != 0) {
    GTEST_SKIP() << "another user's view of the copy needs root";
  }
  // The test's own folder must let the other user through. Otherwise he could reach nothing below
  // it, and the refusal checked at the end would prove nothing about the copy.
  Chmod(".", 0755);
  Make({{"src", 'd', ""},
        {"dst", 'd', ""},
        {"src/private", 'd', "", kBaseTime, 0700},
        {"src/private/notes.txt", 'f', "ROOT SECRET", kBaseTime, 0644}});
  ExpectRun(Run({"!src", "dst"}),
            CommandRun(OneWayPair("src", "dst",
                                  Creating("dst/private") + Adding("dst/private/notes.txt"))),
            0);
  const Tree after = Snapshot();
  // The file is readable for everyone by its own bits, 0644, so the 0700 of the directory is all
  // that keeps others out. A copy of the directory with wider bits would expose the file.
  EXPECT_EQ(after.at("dst/private").mode, 0700u);
  EXPECT_EQ(after.at("dst/private/notes.txt"), FileNode("ROOT SECRET", kBaseTime, 0644));
  EXPECT_FALSE(OtherUserCanRead(root() + "/dst/private/notes.txt"));
  // This is the counterpart to the refusal above: the other user does get as far as "dst", so it
  // is "dst/private" that stops him.
  EXPECT_TRUE(OtherUserCanRead(root() + "/dst"));
}

TEST_F(E2ePermissionsTest, UpdateNeverGrantsGroupOrOthersWhatTheSourceDenies) {
  TANDREL_POSIX_ONLY("permission bits");
  // The target belongs to another user when the tests run as root; the source is the run's.
  static const struct {
    const char* name;
    unsigned sourceMode;
    unsigned targetMode;
    unsigned expectedMode;
    bool ownerKept;  // as root: the target's owner may read the source
  } cases[] = {
      {"narrower target", 0755, 0640, 0640, true},
      {"private target", 0644, 0600, 0600, true},
      {"wider target of a private source", 0600, 0666, 0600, false},
      {"group may read the source, others may not", 0640, 0666, 0640, false},
      {"everyone may read the source", 0644, 0666, 0644, true},
  };
  for (const auto& c : cases) {
    Make({{"src", 'd', ""},
          {"dst", 'd', ""},
          {"src/f", 'f', "new contents", kBaseTime + 2, c.sourceMode},
          {"dst/f", 'f', "old", kBaseTime, c.targetMode}});
    // This local name hides the harness's root(), which is why the calls below are written
    // this->root().
    const bool root = geteuid() == 0;
    if (root) {
      ASSERT_EQ(lchown((this->root() + "/dst/f").c_str(), kOtherUser, kOtherGroup), 0);
    }
    ExpectRun(Run({"src", "dst"}), CommandRun(TwoWayPair("src", "dst", Updating("dst/f"), "")), 0,
              c.name);
    EXPECT_EQ(Snapshot().at("dst/f"), FileNode("new contents", kBaseTime + 2, c.expectedMode))
        << c.name;
    if (root) {
      const Owner owner = OwnerOf(this->root() + "/dst/f");
      // Where the owner is not kept, the file passes to the user of the run, here root with id 0,
      // and the group goes with it.
      EXPECT_EQ(owner.uid, c.ownerKept ? kOtherUser : 0u) << c.name;
      EXPECT_EQ(owner.gid, c.ownerKept ? kOtherGroup : 0u) << c.name;
    }
    Remove("src");
    Remove("dst");
  }
}

TEST_F(E2ePermissionsTest, PlantedTargetIsNoLongerReadableByWhoPlantedIt) {
  TANDREL_NEED_ORDINARY_USER();
  if (geteuid() != 0) {
    GTEST_SKIP() << "a target planted by another user beside root's file needs root";
  }
  // Another user who may write the target tree plants his own readable file, with an old
  // stamp, where root's newer private file will go.
  Chmod(".", 0755);
  Make({{"src", 'd', ""},
        {"dst", 'd', ""},
        {"src/secret.txt", 'f', "ROOT SECRET", kBaseTime + 2, 0600},
        {"dst/secret.txt", 'f', "planted", kBaseTime, 0644}});
  // The directory is given away as well as the file, so the target tree really is one that the
  // other user may write.
  ASSERT_EQ(lchown((root() + "/dst").c_str(), kOtherUser, kOtherGroup), 0);
  ASSERT_EQ(lchown((root() + "/dst/secret.txt").c_str(), kOtherUser, kOtherGroup), 0);
  // This makes sure that the other user can read the file at first, so that the refusal at the end
  // is the run's doing.
  ASSERT_TRUE(OtherUserCanRead(root() + "/dst/secret.txt"));
  ExpectRun(Run({"!src", "dst"}), CommandRun(OneWayPair("src", "dst", Updating("dst/secret.txt"))),
            0);
  EXPECT_EQ(Snapshot().at("dst/secret.txt"), FileNode("ROOT SECRET", kBaseTime + 2, 0600));
  const Owner owner = OwnerOf(root() + "/dst/secret.txt");
  // The mode alone would not be enough. Were the file still his, the other user could set its bits
  // back to readable, so the ownership has to change together with the contents.
  EXPECT_EQ(owner.uid, 0u);
  EXPECT_EQ(owner.gid, 0u);
  EXPECT_FALSE(OtherUserCanRead(root() + "/dst/secret.txt"));
}

TEST_F(E2ePermissionsTest, SetUserIdRootTargetIsNotKeptForAnotherUsersContent) {
  TANDREL_POSIX_ONLY("owners");
  if (geteuid() != 0) {
    GTEST_SKIP() << "a set-user-ID program of root's needs root";
  }
  // A set-ID bit survives only when the source has it and belongs to root, as the target does.
  // With another user's source it is dropped even if both files carry it, since his contents would
  // otherwise run with root's rights.
  static const struct {
    const char* name;
    unsigned sourceMode;
    bool sourceIsOtherUsers;
    unsigned expected;
  } cases[] = {
      {"another user's ordinary file", 0755, true, 0755},
      {"another user's set-user-ID file", 04755, true, 0755},
      {"another user's set-group-ID file into a set-group-ID target", 02755, true, 0755},
      {"root's own set-user-ID file", 04755, false, 04755},
      {"root's own ordinary file", 0755, false, 0755},
  };
  for (const auto& c : cases) {
    // The target carries the set-ID bit that its case is about: set-group-ID when the source has
    // 02755, and set-user-ID in all the others.
    const unsigned targetMode = c.sourceMode == 02755 ? 02755 : 04755;
    Make({{"src", 'd', ""},
          {"dst", 'd', ""},
          {"src/tool", 'f', "user content", kBaseTime + 2, c.sourceMode},
          {"dst/tool", 'f', "root's program", kBaseTime, targetMode}});
    if (c.sourceIsOtherUsers) {
      ASSERT_EQ(lchown((root() + "/src/tool").c_str(), kOtherUser, kOtherGroup), 0);
      // Changing the owner clears the set-ID bits.
      Chmod("src/tool", c.sourceMode);
    }
    ExpectRun(Run({"!src", "dst"}), CommandRun(OneWayPair("src", "dst", Updating("dst/tool"))), 0,
              c.name);
    EXPECT_EQ(Snapshot().at("dst/tool"), FileNode("user content", kBaseTime + 2, c.expected))
        << c.name;
    const Owner owner = OwnerOf(root() + "/dst/tool");
    // The target stays root's in every case, so the dropped bit is what separates the new contents
    // from root's rights.
    EXPECT_EQ(owner.uid, 0u) << c.name;
    Remove("src");
    Remove("dst");
  }
}

TEST_F(E2ePermissionsTest, UpdatedSetIdFileAsAnOrdinaryUserKeepsOnlyWhatTheSourceHas) {
  TANDREL_NEED_ORDINARY_USER();
  // The expected mode is what source and target have in common: 04755 on both sides stays 04755,
  // while a source of 0755 brings a target of 04755 down to 0755. Source and target belong to the
  // same user here, so a bit present on both sides may stay.
  static const struct {
    const char* name;
    unsigned sourceMode;
    unsigned targetMode;
    unsigned expected;
  } cases[] = {
      {"set-user-ID on both", 04755, 04755, 04755},
      {"set-group-ID on both", 02755, 02755, 02755},
      {"set-user-ID target only", 0755, 04755, 0755},
      {"set-group-ID target only", 0755, 02755, 0755},
  };
  for (const auto& c : cases) {
    Make({{"src", 'd', ""},
          {"dst", 'd', ""},
          {"src/f", 'f', "new contents", kBaseTime + 2},
          {"dst/f", 'f', "old", kBaseTime}});
    GiveToOrdinaryUser();
    // Changing the owner clears the set-ID bits; they are set again by their new owner's side.
    Chmod("src/f", c.sourceMode);
    Chmod("dst/f", c.targetMode);
    // The system may silently drop a set-ID bit when a mode is set. Without this check such a case
    // would run against a plain 0755 target and pass without testing anything.
    ASSERT_EQ(Snapshot().at("dst/f"), FileNode("old", kBaseTime, c.targetMode)) << c.name;
    RunOptions asUser;
    asUser.ordinaryUser = true;
    ExpectRun(Run({"!src", "dst"}, asUser), CommandRun(OneWayPair("src", "dst", Updating("dst/f"))),
              0, c.name);
    EXPECT_EQ(Snapshot().at("dst/f"), FileNode("new contents", kBaseTime + 2, c.expected))
        << c.name;
    Remove("src");
    Remove("dst");
  }
}

// A FAT image of its own, mounted with fusefat below the test's folder, and unmounted on
// every way out of the test.
class FatMount {
 public:
  // Makes and mounts the image; `whyNot` tells why when it cannot be had here.
  bool Mount(const std::string& folder, std::string* whyNot) {
    // Both paths are set before anything can fail, and the destructor needs point_ to unmount.
    // They stand in single quotes in the shell commands below, so the folder's name must not
    // contain such a quote.
    image_ = folder + "/fat.img";
    point_ = folder + "/fat";
    // Tools that make file systems often lie in the sbin directories, which an ordinary user's
    // PATH may leave out.
    const std::string tools = "PATH=\"$PATH:/usr/sbin:/sbin\" ";
    // The tools are looked for first, so that a machine without them gives a reason of its own and
    // not that of a failed mount.
    if (std::system(
            (tools + "command -v mkfs.vfat >/dev/null && command -v fusefat >/dev/null").c_str()) !=
        0) {
      *whyNot = "mkfs.vfat or fusefat is not installed";
      return false;
    }
    // The mount point must exist before mounting, and the image must have its full size before a
    // file system can be made in it. truncate sets that size without writing 8 MB of data.
    if (mkdir(point_.c_str(), 0755) != 0 ||
        std::system((tools + "truncate -s 8M '" + image_ + "' && mkfs.vfat '" + image_ +
                     "' >/dev/null 2>&1")
                        .c_str()) != 0) {
      *whyNot = "the FAT image cannot be made";
      return false;
    }
    // The driver converts stamps with its own time zone: UTC keeps them as they are.
    mounted_ =
        std::system(
            ("TZ=UTC fusefat -o rw+ '" + image_ + "' '" + point_ + "' >/dev/null 2>&1").c_str()) ==
        0;
    if (!mounted_) {
      *whyNot = "fusefat cannot mount here (no FUSE?)";
    }
    return mounted_;
  }

  // A failed ASSERT or a skip returns from the test body, and the destructor runs then too. An
  // object whose mount did not succeed has nothing to undo. As a local of the test it goes before
  // the harness cleans up, so the folder no longer holds a mounted file system by then.
  ~FatMount() {
    if (mounted_) {
      std::system(("fusermount -u '" + point_ + "' >/dev/null 2>&1").c_str());
    }
  }

 private:
  std::string image_;
  std::string point_;
  // True only after fusefat has reported success, which is the one state in which the destructor
  // may unmount.
  bool mounted_ = false;
};

TEST_F(E2ePermissionsTest, UpdateFromAFileSystemWithoutBitsKeepsTheTargetBitsAndOwner) {
  TANDREL_POSIX_ONLY("permission bits");
  FatMount fat;
  std::string whyNot;
  if (!fat.Mount(root(), &whyNot)) {
    GTEST_SKIP() << whyNot;
  }
  // Every file there shows the driver's mask (0700 for fusefat's), which says nothing of who
  // may read it: the targets keep their own bits, all but a set-ID bit the source lacks.
  Make({{"dst", 'd', ""},
        {"dst/f", 'f', "old", kBaseTime, 0664},
        {"dst/tool", 'f', "old", kBaseTime, 04755}});
  // Made without the harness, which would set bits the driver cannot hold.
  ASSERT_EQ(mkdir((root() + "/fat/d").c_str(), 0755), 0);
  for (const char* name : {"f", "tool"}) {
    const std::string path = root() + "/fat/" + name;
    // O_EXCL makes the call fail if the name is already there, so the file is sure to be new.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, "from FAT", 8), 8);
    close(fd);
    // The first element is the access time and the second the modification time. The stamp is two
    // seconds later than the targets', which is one whole step of what FAT can store, so the
    // source counts as newer.
    const struct timespec times[2] = {{kBaseTime + 2, 0}, {kBaseTime + 2, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  const bool root = geteuid() == 0;
  if (root) {
    // Only "dst/f" changes its owner. Doing the same to "dst/tool" would clear the set-user-ID bit
    // that the test wants to see dropped by the run.
    ASSERT_EQ(lchown((this->root() + "/dst/f").c_str(), kOtherUser, kOtherGroup), 0);
  }
  // The mode that the driver shows for the directory is read here and not assumed, because the
  // expected mode of its copy is worked out from it.
  struct stat directory;
  ASSERT_EQ(lstat((this->root() + "/fat/d").c_str(), &directory), 0);
  ExpectRun(Run({"!fat", "dst"}),
            CommandRun(OneWayPair("fat", "dst",
                                  Creating("dst/d") + Updating("dst/f") + Updating("dst/tool"))),
            0);
  const Tree after = Snapshot("dst");
  // The target keeps 0664 although the source seems to deny the group and others everything. On an
  // ordinary file system such a source would have narrowed it to 0600, as in the update test
  // above.
  EXPECT_EQ(after.at("f"), FileNode("from FAT", kBaseTime + 2, 0664));
  EXPECT_EQ(after.at("tool"), FileNode("from FAT", kBaseTime + 2, 0755));
  // This is the rule for created directories with a umask of 022. A shown mode of 0700 gives 0700,
  // and 0777 would give 0755.
  EXPECT_EQ(after.at("d").mode, ((directory.st_mode & 0777) | 0300) & ~022u);
  if (root) {
    const Owner owner = OwnerOf(this->root() + "/dst/f");
    // The owner is kept here although the mode shown for the source gives others no right to read,
    // since that mode is the driver's and not the file's.
    EXPECT_EQ(owner.uid, kOtherUser);
    EXPECT_EQ(owner.gid, kOtherGroup);
  }
}

TEST_F(E2ePermissionsTest, TargetWithoutOwnerWriteIsNotReplaced) {
  TANDREL_POSIX_ONLY("permission bits");
  // The owner's write bit alone decides. The 0466 cases let the group and others write and are
  // refused all the same, and root is refused too although the system would let him write.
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
      // Where no ordinary user can be had, just the cases that need one are left out, and those
      // before them still count.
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
    // The update is announced first and its failure follows on the next line. The pair itself goes
    // on to its second pass, and the exit status becomes 1.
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
  // A file that cannot be read or written costs only that file: both directories are read and both
  // passes take place, whereas an unreadable directory abandons the pair.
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
    // The directory gets its mode after "dst/f" has been made. With 0555 set earlier, tests run by
    // an ordinary user could not create that file.
    Chmod("dst", c.targetDirectoryMode);
    GiveToOrdinaryUser();
    const Tree before = Snapshot();
    RunOptions asUser;
    asUser.ordinaryUser = true;
    const std::string lines = c.targetExists ? Updating("dst/f") + CouldNotUpdate("dst/f", "src/f")
                                             : Adding("dst/f") + CouldNotAdd("dst/f");
    ExpectRun(Run({"src", "dst"}, asUser), CommandRun(TwoWayPair("src", "dst", lines, "")), 1,
              c.name);
    // The snapshots cover the whole tree, so they would also show a partial or temporary file left
    // behind by the failed copy.
    EXPECT_EQ(Snapshot(), before) << c.name;
    Remove("src");
    Remove("dst");
  }
}

}  // namespace
}  // namespace e2e
