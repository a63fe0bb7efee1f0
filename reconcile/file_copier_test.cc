/*
 * Runs CopyFileWithTime against an in-memory file system and checks the target's contents and
 * stamp, the console output and what is still held afterwards. Each test plants files and
 * sometimes a failure through the Fake functions, makes the copy and then asks the fake what came
 * of it. The table-driven tests start each case by calling SetUp again, since the cases of one
 * test share a fixture, a fake and a captured console. A failure must be planted after that call
 * and before the copy.
 */
#include "reconcile/file_copier.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"
#include "platform/file_system_fake.h"

namespace {

// The three stamps differ in both halves, so a check of date and time tells whether a target
// carries the source's stamp, kept its old one or got the clock's when it was written.
constexpr FileStamp kSourceStamp = {0x5A3C, 0x58E7};
constexpr FileStamp kOldStamp = {0x4000, 0x4E21};
constexpr FileStamp kClock = {0x7000, 0x5C42};
constexpr char kStampLine[] = "Couldn't update the date and time of target file.\n";

// `length` bytes in which every value occurs, CR, LF, Ctrl-Z and NUL among them, and no
// block repeats the one before.
std::string Contents(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    // The i / 251 term sets blocks apart: both block sizes are multiples of 256, so i * 7 alone
    // would repeat in each block. With it, offset 0 holds 0, offset 0x2000 holds 32 and offset
    // 0x9000 holds 146, so a block written twice or out of order shows.
    bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  }
  return bytes;
}

// What the scan saw of the target: its identity for an update, nothing for an add.
FileIdentity SeenTarget(platform::ReplaceMode mode, const std::string& target) {
  // Reads the identity at the moment of the call, so a test that changes the target first gets the
  // identity of the changed target.
  return mode == platform::ReplaceMode::kUpdate ? FakeIdentityOf(target) : 0;
}

class FileCopierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeReset();
    FakeSetClock(kClock);
    FakeAddDirectory("dst");
    // Cleared for the loops that call SetUp again: the capture goes on into the same string, and a
    // line from one case would fail the next.
    output_.clear();
    CaptureConsole(&output_);
  }

  // The capture holds a pointer to output_, which dies with the fixture, so it is ended here.
  void TearDown() override { CaptureConsole(nullptr); }

  // The copier gives back every handle and buffer on every way out.
  static void ExpectNothingHeld(const std::string& what) {
    EXPECT_EQ(FakeOpenHandles(), 0u) << what;
    EXPECT_EQ(FakeLiveAllocations(), 0u) << what;
  }

  std::string output_;
};

TEST_F(FileCopierTest, CopiesEveryLengthAroundTheBlockSizesWithTheSourceStamp) {
  static const struct {
    const char* name;
    std::size_t length;
    bool heapBuffer;  // false: the heap cannot supply the working buffer
  } cases[] = {
      {"empty", 0, true},
      {"one byte", 1, true},
      {"block less one", kCopyBlockSize - 1, true},
      {"one block", kCopyBlockSize, true},
      {"block and one", kCopyBlockSize + 1, true},
      {"two blocks", 2 * kCopyBlockSize, true},
      {"two blocks and one", 2 * kCopyBlockSize + 1, true},
      {"fallback: empty", 0, false},
      {"fallback: block less one", kFallbackBlockSize - 1, false},
      {"fallback: one block", kFallbackBlockSize, false},
      {"fallback: block and one", kFallbackBlockSize + 1, false},
      {"fallback: three blocks", 3 * kFallbackBlockSize, false},
      {"fallback: over one heap block", kCopyBlockSize + 1, false},
  };
  for (const auto& c : cases) {
    SetUp();
    const std::string contents = Contents(c.length);
    FakeAddFile("src/f", contents, kSourceStamp);
    if (!c.heapBuffer) {
      // The copier then gets null for its working buffer and falls back to the array on its stack,
      // with the smaller block size.
      FakeFailAllocationsOfSize(kCopyBlockSize);
    }
    EXPECT_TRUE(CopyFileWithTime("src/f", "dst/f", platform::ReplaceMode::kAdd, 0)) << c.name;
    // Compared inside EXPECT_TRUE, so that a mismatch doesn't print both strings, up to 73729
    // bytes each.
    EXPECT_TRUE(FakeContents("dst/f") == contents) << c.name;
    EXPECT_EQ(FakeStampOf("dst/f").date, kSourceStamp.date) << c.name;
    EXPECT_EQ(FakeStampOf("dst/f").time, kSourceStamp.time) << c.name;
    EXPECT_EQ(output_, "") << c.name;
    const std::size_t block = c.heapBuffer ? kCopyBlockSize : kFallbackBlockSize;
    // A request must match the buffer in use: asking for 0x9000 bytes with the 0x2000-byte
    // fallback would run past its end.
    for (std::size_t requested : FakeReadRequests()) {
      ASSERT_EQ(requested, block) << c.name;
    }
    ExpectNothingHeld(c.name);
  }
}

TEST_F(FileCopierTest, SpecialBytesPassUnchanged) {
  // The length is given because the text holds NULs; without it the string would end after three
  // bytes.
  std::string contents("\r\n\x1a\0\n\r\r\r\n\n\x1a\0\0", 13);
  for (int value = 0; value < 256; ++value) {
    contents.push_back(static_cast<char>(value));
  }
  FakeAddFile("src/f", contents, kSourceStamp);
  EXPECT_TRUE(CopyFileWithTime("src/f", "dst/f", platform::ReplaceMode::kAdd, 0));
  EXPECT_TRUE(FakeContents("dst/f") == contents);
}

// The 3 new bytes go over 24 old ones; a target overwritten in place and not cut short would keep
// the old tail.
TEST_F(FileCopierTest, UpdateReplacesALongerTargetWhole) {
  FakeAddFile("src/f", "new", kSourceStamp);
  FakeAddFile("dst/f", "much longer old contents", kOldStamp);
  EXPECT_TRUE(
      CopyFileWithTime("src/f", "dst/f", platform::ReplaceMode::kUpdate, FakeIdentityOf("dst/f")));
  EXPECT_EQ(FakeContents("dst/f"), "new");
  EXPECT_EQ(FakeStampOf("dst/f").date, kSourceStamp.date);
  EXPECT_EQ(output_, "");
  ExpectNothingHeld("update");
}

TEST_F(FileCopierTest, FailedCopyReturnsFalseLeavesTheTargetAsItWasAndPrintsNothing) {
  // At 110597 bytes the source reaches past the offsets planted below, the furthest being 2 *
  // kCopyBlockSize = 73728, so those failures strike in the middle of a copy.
  const std::string source = Contents(3 * kCopyBlockSize + 5);
  static const struct {
    const char* name;
    platform::ReplaceMode mode;
    const char* target;
    bool targetBefore;  // the target holds "old" with the old stamp before the copy
    // Runs once the source and the old target are in place, so it can replace either, as the
    // read-only case does with dst/f.
    void (*plant)();
  } cases[] = {
      {"missing source", platform::ReplaceMode::kAdd, "dst/f", false,
       [] { FakeAddFile("src/g", "", {}); }},
      {"source is a directory", platform::ReplaceMode::kAdd, "dst/d", false, [] {}},
      {"source cannot be opened", platform::ReplaceMode::kAdd, "dst/f", false,
       [] { FakeFailOpen("src/f"); }},
      {"read error on add", platform::ReplaceMode::kAdd, "dst/f", false,
       [] { FakeFailRead("src/f", kCopyBlockSize + 100); }},
      {"read error on update", platform::ReplaceMode::kUpdate, "dst/f", true,
       [] { FakeFailRead("src/f", 0); }},
      {"disk full on add", platform::ReplaceMode::kAdd, "dst/f", false,
       [] { FakeFailWrite("dst/f", 2 * kCopyBlockSize); }},
      {"disk full on update", platform::ReplaceMode::kUpdate, "dst/f", true,
       [] { FakeFailWrite("dst/f", 10); }},
      {"read-only target", platform::ReplaceMode::kUpdate, "dst/f", true,
       [] { FakeAddFile("dst/f", "old", kOldStamp, true); }},
      {"target is a directory", platform::ReplaceMode::kUpdate, "dst/f", false,
       [] { FakeAddDirectory("dst/f/inside"); }},
      {"add onto an existing file", platform::ReplaceMode::kAdd, "dst/f", true, [] {}},
      {"target directory missing", platform::ReplaceMode::kAdd, "nowhere/f", false, [] {}},
      {"replacement cannot take the path", platform::ReplaceMode::kUpdate, "dst/f", true,
       [] { FakeFailCommit("dst/f"); }},
      {"source changed while it was read, add", platform::ReplaceMode::kAdd, "dst/f", false,
       [] { FakeChangeDuringRead("src/f", "rewritten"); }},
      {"source changed while it was read, update", platform::ReplaceMode::kUpdate, "dst/f", true,
       [] { FakeChangeDuringRead("src/f", "rewritten"); }},
  };
  for (bool heapBuffer : {true, false}) {
    for (const auto& c : cases) {
      const std::string what = std::string(c.name) + (heapBuffer ? "" : " (fallback buffer)");
      SetUp();
      const std::string target = c.target;
      // The target "dst/d" and the name "missing source" steer the setup here. Renaming either in
      // the table alone would plant an ordinary src/f, and the copy would succeed.
      const std::string sourcePath = target == "dst/d" ? "src/d" : "src/f";
      if (target == "dst/d") {
        FakeAddDirectory("src/d");
      } else if (std::string(c.name) != "missing source") {
        FakeAddFile("src/f", source, kSourceStamp);
      }
      if (c.targetBefore) {
        FakeAddFile(target, "old", kOldStamp);
      }
      c.plant();
      if (!heapBuffer) {
        FakeFailAllocationsOfSize(kCopyBlockSize);
      }
      const bool wasDirectory = FakeIsDirectory(target);
      // The identity is taken after the planting, so it matches the target as it now stands: the
      // read-only file has to be refused for being read-only, not for having changed.
      EXPECT_FALSE(
          CopyFileWithTime(sourcePath.c_str(), target.c_str(), c.mode, SeenTarget(c.mode, target)))
          << what;
      EXPECT_EQ(output_, "") << what;
      if (c.targetBefore) {
        EXPECT_EQ(FakeContents(target), "old") << what;
        EXPECT_EQ(FakeStampOf(target).date, kOldStamp.date) << what;
        EXPECT_EQ(FakeStampOf(target).time, kOldStamp.time) << what;
      } else {
        EXPECT_FALSE(FakeIsFile(target)) << what;
        EXPECT_EQ(FakeIsDirectory(target), wasDirectory) << what;
      }
      // Nothing took the path, and an abandoned replacement leaves nothing beside it.
      EXPECT_TRUE(FakeReplacedFiles().empty()) << what;
      // One name is the target itself, so a leftover temporary file would make two, or one where
      // none is expected. When the commit fails, the copier doesn't call AbandonReplacement, so
      // the commit has to clear up after itself.
      EXPECT_EQ(FakeNamesIn("dst").size(), c.targetBefore || wasDirectory ? 1u : 0u) << what;
      ExpectNothingHeld(what);
    }
  }
}

// The stamp can be lost at three points: reading it from the source, which skips setting it,
// setting it on the replacement, or the commit, which reports the loss with a positive result.
// None of them undoes the copy.
TEST_F(FileCopierTest, StampThatCannotBeCarriedGivesOneLineAndTheNewContents) {
  static const struct {
    const char* name;
    platform::ReplaceMode mode;
    void (*plant)();
  } cases[] = {
      {"set fails on add", platform::ReplaceMode::kAdd, [] { FakeFailSetStamp("dst/f"); }},
      {"set fails on update", platform::ReplaceMode::kUpdate, [] { FakeFailSetStamp("dst/f"); }},
      {"get fails on add", platform::ReplaceMode::kAdd, [] { FakeFailGetStamp("src/f"); }},
      {"get fails on update", platform::ReplaceMode::kUpdate, [] { FakeFailGetStamp("src/f"); }},
      {"lost when the file takes its place, add", platform::ReplaceMode::kAdd,
       [] { FakeLoseStampOnCommit("dst/f"); }},
      {"lost when the file takes its place, update", platform::ReplaceMode::kUpdate,
       [] { FakeLoseStampOnCommit("dst/f"); }},
  };
  for (const auto& c : cases) {
    SetUp();
    FakeAddFile("src/f", "fresh contents", kSourceStamp);
    if (c.mode == platform::ReplaceMode::kUpdate) {
      FakeAddFile("dst/f", "old", kOldStamp);
    }
    c.plant();
    EXPECT_TRUE(CopyFileWithTime("src/f", "dst/f", c.mode, SeenTarget(c.mode, "dst/f"))) << c.name;
    // Compares the whole output, so a second line fails as well as a missing one.
    EXPECT_EQ(output_, kStampLine) << c.name;
    EXPECT_TRUE(ProblemReported()) << c.name;
    EXPECT_EQ(FakeContents("dst/f"), "fresh contents") << c.name;
    // The target keeps the date and time it got when it was written.
    EXPECT_EQ(FakeStampOf("dst/f").date, kClock.date) << c.name;
    EXPECT_EQ(FakeStampOf("dst/f").time, kClock.time) << c.name;
    ExpectNothingHeld(c.name);
  }
}

TEST_F(FileCopierTest, UpdateNeverReplacesATargetChangedSinceTheScan) {
  static const struct {
    const char* name;
    void (*change)();   // what happens to dst/f between the scan and the copy
    const char* after;  // the contents of dst/f afterwards; null: no such file
  } cases[] = {
      {"saved again", [] { FakeAddFile("dst/f", "edited", kOldStamp); }, "edited"},
      {"made read-only", [] { FakeAddFile("dst/f", "old", kOldStamp, true); }, "old"},
      {"removed", [] { FakeRemove("dst/f"); }, nullptr},
      {"replaced by a directory", [] { FakeAddDirectory("dst/f/inside"); }, nullptr},
  };
  for (const auto& c : cases) {
    SetUp();
    FakeAddFile("src/f", "new", kSourceStamp);
    FakeAddFile("dst/f", "old", kOldStamp);
    // Taken before the change, as a scan would. "Saved again" keeps the old stamp on purpose, so a
    // check of the date alone would miss the edit.
    const FileIdentity seen = FakeIdentityOf("dst/f");
    c.change();
    EXPECT_FALSE(CopyFileWithTime("src/f", "dst/f", platform::ReplaceMode::kUpdate, seen))
        << c.name;
    if (c.after != nullptr) {
      EXPECT_EQ(FakeContents("dst/f"), c.after) << c.name;
    } else {
      // An update must not create the file anew where the target has been removed.
      EXPECT_FALSE(FakeIsFile("dst/f")) << c.name;
    }
    EXPECT_TRUE(FakeReplacedFiles().empty()) << c.name;
    EXPECT_EQ(output_, "") << c.name;
    ExpectNothingHeld(c.name);
  }
}

}  // namespace
