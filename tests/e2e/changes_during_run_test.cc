// What others do while a run goes on: edits saved after the scan are kept, and a link swapped
// in for a subdirectory leads the run nowhere outside the two trees.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

using E2eChangesDuringRunTest = EndToEndTest;

std::string Numbered(const std::string& stem, int number) {
  char text[16];
  std::snprintf(text, sizeof(text), "%04d", number);
  return stem + text;
}

TEST_F(E2eChangesDuringRunTest, EditSavedAfterTheScanIsNeverOverwritten) {
  TANDREL_POSIX_ONLY("an edit timed by the output");
  // Long names make long lines: by the last of them the run has written far more than a pipe
  // holds, so it waits for the harness while the harness makes the edits.
  const std::string stem = "file-with-a-long-name-" + std::string(100, 'x') + "-";
  constexpr int kFiles = 1500;
  Make({{"src", 'd', ""}, {"dst", 'd', ""}, {"src/d", 'd', ""}, {"dst/d", 'd', ""}});
  std::string firstPass;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "d/" + Numbered(stem, i);
    MakeFile("src/" + name, "new " + name, kBaseTime + kDay);
    MakeFile("dst/" + name, "old " + name, kBaseTime);
    firstPass += Updating("dst/" + name);
  }
  // The last file of the first pass, and one that the second pass takes back to the source.
  const std::string last = "d/" + Numbered(stem, kFiles - 1);
  MakeFile("src/zz-back", "old back", kBaseTime);
  MakeFile("dst/zz-back", "new back", kBaseTime + kDay);
  firstPass += CouldNotUpdate("dst/" + last, "src/" + last);
  const std::string secondPass =
      Updating("src/zz-back") + CouldNotUpdate("src/zz-back", "dst/zz-back");

  RunOptions options;
  bool edited = false;
  options.killAfterLine = [&](const std::string& line) {
    if (!edited && line == "Performing synchronisation first pass.") {
      // Saved after the scan: other contents, and the time stamp the scan saw put back.
      MakeFile("dst/" + last, "edited while the run went on", kBaseTime);
      MakeFile("src/zz-back", "edited on the other side", kBaseTime);
      edited = true;
    }
    return false;
  };
  ExpectRun(Run({"src", "dst"}, options),
            CommandRun(TwoWayPair("src", "dst", firstPass, secondPass)), 1);
  EXPECT_TRUE(edited);
  EXPECT_EQ(ReadContents("dst/" + last), "edited while the run went on");
  EXPECT_EQ(ReadContents("src/zz-back"), "edited on the other side");
  EXPECT_EQ(ReadContents("dst/d/" + Numbered(stem, 0)), "new d/" + Numbered(stem, 0));
  // Nothing of the dropped copies is left beside the edited files.
  for (const auto& entry : Snapshot()) {
    EXPECT_EQ(entry.first.find(kPartialPrefix), std::string::npos) << entry.first;
  }
}

TEST_F(E2eChangesDuringRunTest, ReaderHoldingTheTargetOpenLetsTheUpdateThroughAndAWriterDoesNot) {
  TANDREL_POSIX_ONLY("a file held open during the run");
  Make({{"src", 'd', ""},
        {"dst", 'd', ""},
        {"src/read", 'f', "new", kBaseTime + kDay},
        {"dst/read", 'f', "old", kBaseTime},
        {"src/written", 'f', "new", kBaseTime + kDay},
        {"dst/written", 'f', "old", kBaseTime}});
  // As `tail -f dst/read` does, and an editor that keeps dst/written open to write into.
  const int reader = open((root() + "/dst/read").c_str(), O_RDONLY);
  const int writer = open((root() + "/dst/written").c_str(), O_WRONLY);
  if (reader < 0 || writer < 0) {
    const int error = errno;
    if (reader >= 0) {
      close(reader);
    }
    if (writer >= 0) {
      close(writer);
    }
    // Some FUSE clients of shares (GVFS) open a file for writing only to rewrite it whole.
    GTEST_SKIP() << "the file system here cannot hold a file open for reading and another "
                    "for writing in place: "
                 << std::strerror(error);
  }
  const RunResult result = Run({"!src", "dst"});
  close(reader);
  close(writer);
  const bool leases =
      result.out.find(CouldNotUpdate("dst/written", "src/written")) != std::string::npos;
  if (!leases) {
    GTEST_SKIP() << "the file system here grants no leases, so a writer cannot be seen";
  }
  ExpectRun(result,
            CommandRun(OneWayPair("src", "dst",
                                  Updating("dst/read") + Updating("dst/written") +
                                      CouldNotUpdate("dst/written", "src/written"))),
            1);
  EXPECT_EQ(ReadContents("dst/read"), "new");
  EXPECT_EQ(ReadContents("dst/written"), "old");
}

TEST_F(E2eChangesDuringRunTest, UsersOwnFilesWithTheTemporaryPrefixAreSynchronised) {
  TANDREL_POSIX_ONLY("names of temporary files");
  const std::string pid = std::to_string(getpid());
  Make({{"src", 'd', ""},
        {"dst", 'd', ""},
        {"src/.tandrel-partial-notes.txt", 'f', "notes"},
        {"src/.tandrel-partial-1-2.bak", 'f', "backup"},
        {"dst/.tandrel-partial-" + pid + "-1x", 'f', "mine too"}});
  const std::string notes = ".tandrel-partial-notes.txt";
  ExpectRun(Run({"src", "dst"}),
            CommandRun(TwoWayPair("src", "dst",
                                  Adding("dst/.tandrel-partial-1-2.bak") + Adding("dst/" + notes),
                                  Adding("src/.tandrel-partial-" + pid + "-1x"))),
            0);
  ExpectRun(Run({"src", "dst"}), CommandRun(TwoWayPair("src", "dst", "", "")), 0, "second run");
  EXPECT_EQ(ReadContents("dst/" + notes), "notes");
  EXPECT_EQ(ReadContents("src/" + notes), "notes");
  EXPECT_EQ(ReadContents("src/.tandrel-partial-" + pid + "-1x"), "mine too");
}

// A process that swaps `directory` for a link to `outside` and back, as fast as it can, until
// it is stopped.
class Racer {
 public:
  Racer(const std::string& directory, const std::string& outside) : directory_(directory) {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string aside = directory + ".real";
      for (;;) {
        if (rename(directory.c_str(), aside.c_str()) == 0) {
          if (symlink(outside.c_str(), directory.c_str()) == 0) {
            usleep(50);
            unlink(directory.c_str());
          }
          rename(aside.c_str(), directory.c_str());
        }
        usleep(50);
      }
    }
  }

  // Stops the racer and puts the directory back in its place.
  ~Racer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    struct stat status;
    if (lstat(directory_.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      unlink(directory_.c_str());
    }
    rename((directory_ + ".real").c_str(), directory_.c_str());
  }

 private:
  std::string directory_;
  pid_t pid_ = -1;
};

TEST_F(E2eChangesDuringRunTest, LinksSwappedInDuringARunLeadNowhereOutsideTheTrees) {
  TANDREL_POSIX_ONLY("symbolic links");
  constexpr int kRounds = 6;
  constexpr int kFiles = 600;
  for (bool ordinaryUser : {false, true}) {
    if (ordinaryUser) {
      std::string whyNot;
      if (!OrdinaryUserAvailable(&whyNot)) {
        std::printf("as an ordinary user: skipped, %s\n", whyNot.c_str());
        continue;
      }
    }
    for (bool targetSide : {false, true}) {
      for (int round = 0; round < kRounds; ++round) {
        const std::string label = std::string(ordinaryUser ? "ordinary user" : "root") +
                                  (targetSide ? ", target side" : ", source side") + ", round " +
                                  std::to_string(round);
        // The source has newer files than the target; the outside holds the same names, older
        // still, with contents that must never reach the trees.
        Make({{"src", 'd', ""},
              {"dst", 'd', ""},
              {"src/sub", 'd', ""},
              {"dst/sub", 'd', ""},
              {"outside", 'd', ""},
              {"src/sub/new", 'd', ""},
              {"outside/new", 'd', ""}});
        for (int i = 0; i < kFiles; ++i) {
          const std::string name = Numbered("f", i);
          MakeFile("src/sub/" + name, "inside", kBaseTime + 2 * kDay);
          if (i % 2 == 0) {
            MakeFile("dst/sub/" + name, "inside, older", kBaseTime + kDay);
          }
          MakeFile("outside/" + name, "SECRET", kBaseTime);
          if (i % 10 == 0) {
            MakeFile("src/sub/new/" + name, "inside", kBaseTime + 2 * kDay);
            MakeFile("outside/new/" + name, "SECRET", kBaseTime);
          }
        }
        if (ordinaryUser) {
          GiveToOrdinaryUser();
        }
        const Tree outsideBefore = Snapshot("outside");
        RunOptions options;
        options.ordinaryUser = ordinaryUser;
        RunResult result;
        {
          Racer racer(root() + (targetSide ? "/dst/sub" : "/src/sub"), root() + "/outside");
          result = Run({"src", "dst"}, options);
        }
        EXPECT_FALSE(result.hung) << label;
        EXPECT_EQ(result.signal, 0) << label;
        EXPECT_EQ(Snapshot("outside"), outsideBefore) << label;
        for (const auto& entry : Snapshot()) {
          if (entry.first.compare(0, 8, "outside/") != 0) {
            EXPECT_EQ(entry.second.contents.find("SECRET"), std::string::npos)
                << label << ": " << entry.first;
          }
        }
        Remove("src");
        Remove("dst");
        Remove("outside");
      }
    }
  }
}

TEST_F(E2eChangesDuringRunTest, OrdinaryUserUpdatesFilesOfTheirOwnAndOfOthers) {
  TANDREL_NEED_ORDINARY_USER();
  if (geteuid() != 0) {
    GTEST_SKIP() << "a file of another user's, root's here, is made by root only";
  }
  // The lease an update takes on its target needs the target's owner (or root): a file of
  // another's that the user may write is updated without one.
  Make({{"src", 'd', ""},
        {"dst", 'd', ""},
        {"src/mine", 'f', "new mine", kBaseTime + 2},
        {"src/theirs", 'f', "new theirs", kBaseTime + 2},
        {"dst/mine", 'f', "old", kBaseTime},
        {"dst/theirs", 'f', "old", kBaseTime}});
  GiveToOrdinaryUser();
  ASSERT_EQ(chown((root() + "/dst/theirs").c_str(), 0, 0), 0);
  Chmod("dst/theirs", 0666);
  RunOptions asUser;
  asUser.ordinaryUser = true;
  ExpectRun(Run({"!src", "dst"}, asUser),
            CommandRun(OneWayPair("src", "dst", Updating("dst/mine") + Updating("dst/theirs"))), 0);
  EXPECT_EQ(ReadContents("dst/mine"), "new mine");
  EXPECT_EQ(ReadContents("dst/theirs"), "new theirs");
}

}  // namespace
}  // namespace e2e
