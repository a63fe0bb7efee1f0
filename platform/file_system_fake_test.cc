// The fake services themselves: that they fail as the real ones do where logic tests rely on
// it (memory, confinement).
#include "platform/file_system_fake.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/file_system.h"

namespace {

// Exercises the in-memory fake of the file-system services in two table-driven tests, so that
// logic tests can rely on how it fails. Both tables hold callables that Call turns into an
// Outcome, and each row starts from FakeReset and a freshly built tree. The first test plants one
// memory failure in a service and then checks that nothing changed. The second confines the
// services to two roots and checks which paths they accept. The fake's state is global, so setup
// calls must come before a failure is planted, and a confinement must end before later steps use
// paths outside the roots.
constexpr FileStamp kStamp = {0x6000, 0x5021};

// What a call of a service did: its result, and the last error when it failed.
struct Outcome {
  // Wide enough for a byte count as well as a handle or a plain status; a negative value means
  // failure.
  long result;
  int dosError;
};

// The last error is read only after a negative result, so an outcome that succeeded carries 0
// whatever error an earlier call left. Several callables make further successful calls, such as
// CloseFile, after the one that failed, so the expected error must survive those.
Outcome Call(const std::function<long()>& service) {
  long result = service();
  return {result, result < 0 ? platform::GetLastDosError() : 0};
}

// A source file open for reading, for the services that need a handle.
int OpenSource() { return platform::OpenRegularNoFollow("src/f"); }

// The callable plants the failure itself, directly before the service under test. Planting it in
// the loop would hit whichever counted service the callable uses first, often the open that only
// prepares a handle.
TEST(FakeServicesTest, EveryServiceThatAllocatesFailsWithErrorEightAndDoesNothing) {
  static const struct {
    const char* name;
    std::function<long()> call;       // refuses the service its memory, then calls it
    std::function<void()> unchanged;  // checks that it did nothing
  } cases[] = {
      {"FindFirst",
       [] {
         FindRecord record;
         FakeFailServiceAllocation(1);
         return platform::FindFirst("src/*.*", &record, kFindAllEntries);
       },
       [] { EXPECT_EQ(FakeOpenSearches(), 0u); }},
      {"MakeDirectory",
       [] {
         FakeFailServiceAllocation(1);
         return platform::MakeDirectory("dst/new", nullptr);
       },
       [] {
         EXPECT_FALSE(FakeIsDirectory("dst/new"));
         EXPECT_TRUE(FakeMadeDirectories().empty());
       }},
      {"OpenRegularNoFollow",
       [] {
         FakeFailServiceAllocation(1);
         return platform::OpenRegularNoFollow("src/f");
       },
       [] { EXPECT_EQ(FakeOpenHandles(), 0u); }},
      {"OpenFollowingLinks",
       [] {
         FakeFailServiceAllocation(1);
         return platform::OpenFollowingLinks("src/f");
       },
       [] { EXPECT_EQ(FakeOpenHandles(), 0u); }},
      {"ReadFile",
       [] {
         static char buffer[8];
         // Opened before the failure is planted, because OpenRegularNoFollow is counted too and
         // would use up the failure meant for ReadFile.
         int source = OpenSource();
         FakeFailServiceAllocation(1);
         long got = platform::ReadFile(source, buffer, sizeof(buffer));
         // The next read starts where the failed one would have.
         EXPECT_EQ(platform::ReadFile(source, buffer, sizeof(buffer)), 3);
         platform::CloseFile(source);
         return got;
       },
       [] { EXPECT_EQ(FakeOpenHandles(), 0u); }},
      {"WriteFile",
       [] {
         int source = OpenSource();
         int target = platform::BeginReplacement("dst/new", source, platform::ReplaceMode::kAdd, 0);
         FakeFailServiceAllocation(1);
         long written = platform::WriteFile(target, "lost", 4);
         // Both writes go to one replacement. If the failed one had stored anything, the committed
         // contents would differ from "kept".
         EXPECT_EQ(platform::WriteFile(target, "kept", 4), 4);
         EXPECT_EQ(platform::CommitReplacement(target, "dst/new"), 0);
         platform::CloseFile(source);
         return written;
       },
       [] { EXPECT_EQ(FakeContents("dst/new"), "kept"); }},
      {"BeginReplacement",
       [] {
         int source = OpenSource();
         FakeFailServiceAllocation(1);
         long target =
             platform::BeginReplacement("dst/new", source, platform::ReplaceMode::kAdd, 0);
         platform::CloseFile(source);
         return target;
       },
       [] { EXPECT_EQ(FakeOpenHandles(), 0u); }},
      {"CommitReplacement",
       [] {
         int source = OpenSource();
         int target = platform::BeginReplacement("dst/new", source, platform::ReplaceMode::kAdd, 0);
         platform::WriteFile(target, "new", 3);
         FakeFailServiceAllocation(1);
         // A failed commit still ends the replacement's handle, so only the source is closed here;
         // the later count of 0 open handles depends on it.
         long committed = platform::CommitReplacement(target, "dst/new");
         platform::CloseFile(source);
         return committed;
       },
       [] {
         // The replacement is gone and nothing took the path.
         EXPECT_EQ(FakeOpenHandles(), 0u);
         EXPECT_FALSE(FakeIsFile("dst/new"));
         EXPECT_TRUE(FakeReplacedFiles().empty());
       }},
      {"ConfineToTrees",
       [] {
         FakeFailServiceAllocation(1);
         // This call returns nothing, so its failure shows only in the open that follows, which
         // must report error 8 rather than 3.
         platform::ConfineToTrees("src", "dst");
         // Without the record of its roots the confinement refuses every path.
         long opened = platform::OpenRegularNoFollow("src/f");
         // Must come before the return: the check that follows opens src/f again and would
         // otherwise be refused.
         platform::EndConfinement();
         return opened;
       },
       [] {
         int source = OpenSource();
         EXPECT_GT(source, 0) << "after EndConfinement";
         platform::CloseFile(source);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReset();
    FakeAddFile("src/f", "abc", kStamp);
    FakeAddDirectory("dst");
    // Taken after the setup, so the later comparison shows that the callable's own calls were
    // counted, including the failed one.
    const std::size_t before = FakeServiceAllocationCalls();
    Outcome outcome = Call(c.call);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.dosError, kDosNotEnoughMemory);
    EXPECT_GT(FakeServiceAllocationCalls(), before);
    // Disarms a failure that was not used up, so that the services called by the check below
    // cannot trip over it.
    FakeFailServiceAllocation(0);
    c.unchanged();
  }
  FakeReset();
}

TEST(FakeServicesTest, ConfinedServicesRefuseParentStepsAndPathsOutsideTheRoots) {
  // Maps a valid handle to 0 after closing it, so success looks the same for every kind of call
  // and the open-handle count returns to 0.
  const auto open = [](const char* path) {
    return [path] {
      int handle = platform::OpenRegularNoFollow(path);
      if (handle > 0) {
        platform::CloseFile(handle);
      }
      return static_cast<long>(handle > 0 ? 0 : handle);
    };
  };
  const auto find = [](const char* pattern) {
    return [pattern] {
      FindRecord record;
      int found = platform::FindFirst(pattern, &record, kFindAllEntries);
      platform::FindClose(&record);
      return static_cast<long>(found);
    };
  };
  const auto make = [](const char* path) {
    return [path] { return static_cast<long>(platform::MakeDirectory(path, nullptr)); };
  };
  // Begins an added file at `beginPath` and commits it at `commitPath`.
  const auto replace = [](const char* beginPath, const char* commitPath) {
    return [beginPath, commitPath] {
      // The source lies outside both roots. OpenFollowingLinks is the one service a confinement
      // does not restrict, so any refusal comes from the begin or the commit.
      int source = platform::OpenFollowingLinks("other/x");
      int target = platform::BeginReplacement(beginPath, source, platform::ReplaceMode::kAdd, 0);
      // A refused begin skips the commit, so the error reported is that of the begin. With
      // "dst/new" and "other/new" the begin passes and the commit alone is refused.
      long result = target < 0 ? target : platform::CommitReplacement(target, commitPath);
      platform::CloseFile(source);
      return result;
    };
  };
  // The second root is "dst" in every row. A root's own ".." is accepted as part of its name,
  // while one after the root is refused even if it leads back inside, as in "src/../src/g".
  // Matching goes by whole components, so "srcx/y" is not below "src".
  const struct {
    const char* name;
    const char* firstRoot;
    std::function<long()> call;
    int dosError;  // 0: the call succeeds
  } cases[] = {
      {"file below a root", "src", open("src/a/f"), 0},
      {"file below the other root", "src", open("dst/h"), 0},
      {"root spelled absolute", "/src/", open("src/a/f"), 0},
      {"path spelled absolute", "src", open("/src/a/f"), 0},
      {"root holding a parent step", "other/../src", open("other/../src/a/f"), 0},
      {"parent step below the root", "src", open("src/a/../g"), kDosPathNotFound},
      {"parent step that comes back", "src", open("src/../src/g"), kDosPathNotFound},
      {"parent step out of the root", "src", open("src/../other/x"), kDosPathNotFound},
      {"path outside both roots", "src", open("other/x"), kDosPathNotFound},
      {"name that only begins like a root", "src", open("srcx/y"), kDosPathNotFound},
      {"search below a root", "src", find("src/a/*.*"), 0},
      {"search of a root", "src", find("src/*.*"), 0},
      {"search through a parent step", "src", find("src/a/../*.*"), kDosPathNotFound},
      {"search outside", "src", find("other/*.*"), kDosPathNotFound},
      {"directory made below a root", "src", make("src/new"), 0},
      {"directory made through a parent step", "src", make("src/a/../new"), kDosPathNotFound},
      {"directory made outside", "src", make("other/new"), kDosPathNotFound},
      {"file added below a root", "src", replace("dst/new", "dst/new"), 0},
      {"file begun outside", "src", replace("other/new", "other/new"), kDosPathNotFound},
      {"file begun through a parent step", "src", replace("dst/../other/new", "dst/new"),
       kDosPathNotFound},
      {"file committed outside", "src", replace("dst/new", "other/new"), kDosPathNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReset();
    // Every file that a row tries to open really exists, so error 3 comes from the confinement and
    // not from a missing file.
    FakeAddFile("src/a/f", "f", kStamp);
    FakeAddFile("src/g", "g", kStamp);
    FakeAddFile("dst/h", "h", kStamp);
    FakeAddFile("other/x", "x", kStamp);
    FakeAddFile("srcx/y", "y", kStamp);
    platform::ConfineToTrees(c.firstRoot, "dst");
    Outcome outcome = Call(c.call);
    // Compares only success with failure, since a successful result may be any non-negative
    // number; the exact error is checked next.
    EXPECT_EQ(outcome.result < 0, c.dosError != 0) << outcome.result;
    EXPECT_EQ(outcome.dosError, c.dosError);
    // Checked in every row, so a refused call that still left something outside the roots would be
    // noticed.
    EXPECT_FALSE(FakeIsDirectory("other/new"));
    EXPECT_FALSE(FakeIsFile("other/new"));
    platform::EndConfinement();
    // Covers the refused commit as well: its replacement must be gone although nothing closes it
    // explicitly.
    EXPECT_EQ(FakeOpenHandles(), 0u);
    // Once the confinement ends, paths are taken as they are.
    for (const char* path : {"other/x", "src/a/../g"}) {
      EXPECT_EQ(Call(open(path)).dosError, 0) << path;
    }
  }
  // OpenFollowingLinks opens what it is given, confined or not.
  platform::ConfineToTrees("src", "dst");
  EXPECT_EQ(Call([] {
              int handle = platform::OpenFollowingLinks("other/x");
              platform::CloseFile(handle);
              return static_cast<long>(handle > 0 ? 0 : handle);
            }).dosError,
            0);
  platform::EndConfinement();
  FakeReset();
}

}  // namespace
