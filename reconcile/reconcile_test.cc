/*
 * Checks the reconcile pass end to end against a fake file system, judging it by the exact console
 * text it writes and by the files left behind. A test lays out trees below "src" and "dst", scans
 * them into snapshot lists, runs ReconcileDirectory over the lists and compares the captured
 * output, then the contents and stamps. The fake, the console capture and the fixture's output_
 * are shared state, so table-driven tests call SetUp again for each row before they build its
 * files. Later tests cover name matching with short and long target lists, paths at the length
 * limit, and wall-clock stamps read in a set time zone. OrderOfInstants and CompareStamps are also
 * called directly, without files.
 */
#include "reconcile/reconcile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/file_system_fake.h"
#include "reconcile/target_lookup.h"
#include "reconcile/test_lists.h"
#include "tests/test_util.h"

namespace {

// Source and target are scanned with the same flags, so a pass in either direction meets entries
// read in the same way.
constexpr std::uint32_t kPairFlags = ScanRecurse | ScanDropDots;

// A stamp is written time first, then date. These three share one date and differ in time alone,
// so kOld, kMid and kNew order by the second half of IsNewer's rule.
constexpr FileStamp kOld = {0x4000, 0x5021};
constexpr FileStamp kMid = {0x5000, 0x5021};
constexpr FileStamp kNew = {0x6000, 0x5021};

// Second line of a type clash, with its leading space. The table rows below give only the first
// line and have this one appended.
constexpr char kClash[] = " Objects are not the same type. (One is directory, one is not.)\n";

// Fixture that gives a test an empty "src" and "dst" and collects what the pass prints. Tests that
// need control over the lists skip Pass() and call ReconcileDirectory themselves, and then must
// free the lists too.
class ReconcileTest : public ::testing::Test {
 protected:
  // Runs before each test through the framework and is also called by hand at the start of table
  // rows. It must therefore leave nothing of an earlier row behind: the fake is reset before the
  // two roots are added, and the output is emptied before the capture is pointed at it.
  void SetUp() override {
    FakeReset();
    FakeAddDirectory("src");
    FakeAddDirectory("dst");
    output_.clear();
    CaptureConsole(&output_);
  }

  // Detaches the console from output_, which is destroyed with the fixture; a later print would
  // otherwise write through a dangling pointer.
  void TearDown() override { CaptureConsole(nullptr); }

  // Scans both trees, runs one pass from `sourceDir` to `targetDir` and returns its output.
  std::string Pass(const std::string& sourceDir = "src", const std::string& targetDir = "dst") {
    // Both snapshots are taken before the pass runs, which is what ReconcileDirectory expects:
    // nothing the pass creates shows up in the lists it walks.
    DirEntry* sourceList = ReadDirectory(sourceDir.c_str(), kPairFlags);
    DirEntry* targetList = ReadDirectory(targetDir.c_str(), kPairFlags);
    // Drops whatever was printed up to here, scans included, so the returned text belongs to this
    // pass alone.
    output_.clear();
    ReconcileDirectory(sourceDir.c_str(), targetDir.c_str(), sourceList, targetList);
    // The pass reads the lists without taking ownership, so they are freed here. This has to come
    // before the allocation count below, which would otherwise count the snapshots as leaks.
    FreeDirectory(sourceList);
    FreeDirectory(targetList);
    EXPECT_EQ(FakeLiveAllocations(), 0u);
    EXPECT_EQ(FakeOpenHandles(), 0u);
    return output_;
  }

  // Target of the console capture. It accumulates over passes until it is cleared, so a test that
  // runs two passes by hand has to clear it in between.
  std::string output_;
};

// One row for each outcome of ReconcileEntry: created, added, updated, left alone, clashing or
// failed. Each failure row also checks that the target is unchanged or absent, because the line
// alone does not prove that.
TEST_F(ReconcileTest, EveryRowOfTheTable) {
  static const struct {
    const char* name;
    // Lays out the files of the row and arranges its failures; runs after SetUp and before the
    // scan, so the snapshots include it.
    void (*build)();
    // Whole output of the pass, written with '/' as the separator. For a type clash it holds only
    // the first line.
    const char* expected;
    // Looks at the target after the pass; it is given the row's name so that a failed expectation
    // can say which row it came from.
    void (*check)(const char* name);
  } cases[] = {
      {"missing directory is made and filled",
       [] {
         FakeAddFile("src/d/x", "x", kMid);
         FakeAddDirectory("src/d/e");
       },
       "Creating directory dst/d.\nCreating directory dst/d/e.\nAdding file dst/d/x.\n",
       [](const char* name) {
         EXPECT_EQ(FakeMadeDirectories(),
                   (std::vector<std::string>{Native("dst/d"), Native("dst/d/e")}))
             << name;
         EXPECT_EQ(FakeContents("dst/d/x"), "x") << name;
       }},
      {"directory that cannot be made skips its subtree",
       [] {
         FakeAddFile("src/d/x", "x", kMid);
         FakeAddFile("src/d/sub/y", "y", kMid);
         FakeAddFile("src/z", "z", kMid);
         // ReconcileEntry returns before it descends when MakeDirectory fails, so neither x nor
         // sub/y gets a line. The file z beside the directory is still added, which shows that the
         // failure ends the subtree and not the level.
         FakeFailMakeDirectory("dst/d");
       },
       "Creating directory dst/d.\nCould not make directory dst/d.\n"
       " Directory dst/d is still unsynchronised.\nAdding file dst/z.\n",
       [](const char* name) {
         EXPECT_FALSE(FakeIsDirectory("dst/d")) << name;
         EXPECT_EQ(FakeContents("dst/z"), "z") << name;
       }},
      {"missing file is added with its stamp", [] { FakeAddFile("src/f", "body", kMid); },
       "Adding file dst/f.\n",
       [](const char* name) {
         EXPECT_EQ(FakeContents("dst/f"), "body") << name;
         EXPECT_EQ(FakeStampOf("dst/f").time, kMid.time) << name;
       }},
      {"file that cannot be added",
       [] {
         FakeAddFile("src/f", "body", kMid);
         FakeFailOpen("src/f");
       },
       "Adding file dst/f.\nCould not add file dst/f!\n",
       [](const char* name) { EXPECT_FALSE(FakeIsFile("dst/f")) << name; }},
      {"source directory against target file",
       [] {
         // The directory has a file in it so that a pass which descended despite the clash would
         // print an extra line for inner.
         FakeAddFile("src/n/inner", "i", kMid);
         FakeAddFile("dst/n", "file", kOld);
       },
       "Cannot synchronise src/n and dst/n:\n",
       [](const char* name) {
         EXPECT_EQ(FakeContents("dst/n"), "file") << name;
         EXPECT_TRUE(FakeReplacedFiles().empty()) << name;
       }},
      {"source file against target directory",
       [] {
         // The source file is the newer stamp on purpose: the type check comes before the stamps
         // are compared, so being newer must not let it replace a directory.
         FakeAddFile("src/n", "file", kNew);
         FakeAddDirectory("dst/n");
       },
       "Cannot synchronise src/n and dst/n:\n",
       [](const char* name) {
         EXPECT_TRUE(FakeIsDirectory("dst/n")) << name;
         EXPECT_TRUE(FakeNamesIn("dst/n").empty()) << name;
       }},
      {"directories on both sides are walked without a line of their own",
       [] {
         FakeAddFile("src/d/new", "n", kMid);
         FakeAddFile("dst/d/old", "o", kMid);
       },
       "Adding file dst/d/new.\n",
       [](const char* name) { EXPECT_TRUE(FakeMadeDirectories().empty()) << name; }},
      {"newer source file updates the target",
       [] {
         // The old body is longer than the new one, so an update that overwrote in place without
         // shortening the file would leave a tail and fail the contents check.
         FakeAddFile("src/f", "new", kNew);
         FakeAddFile("dst/f", "old and longer", kOld);
       },
       "Updating file dst/f.\n",
       [](const char* name) {
         EXPECT_EQ(FakeContents("dst/f"), "new") << name;
         EXPECT_EQ(FakeStampOf("dst/f").time, kNew.time) << name;
       }},
      {"update that fails",
       [] {
         FakeAddFile("src/f", "new", kNew);
         FakeAddFile("dst/f", "old", kOld, true);
       },
       "Updating file dst/f.\nCould not update file dst/f with file src/f\n",
       [](const char* name) { EXPECT_EQ(FakeContents("dst/f"), "old") << name; }},
      // A copy whose flush to the device fails is not put in place (the commit fails).
      {"add whose copy cannot be flushed",
       [] {
         // The second file g shows that the walk goes on after a failed copy.
         FakeAddFile("src/f", "body", kMid);
         FakeAddFile("src/g", "other", kMid);
         FakeFailCommit("dst/f");
       },
       "Adding file dst/f.\nCould not add file dst/f!\nAdding file dst/g.\n",
       [](const char* name) {
         EXPECT_FALSE(FakeIsFile("dst/f")) << name;
         EXPECT_EQ(FakeContents("dst/g"), "other") << name;
         EXPECT_EQ(FakeOpenHandles(), 0u) << name;
       }},
      {"update whose copy cannot be flushed",
       [] {
         FakeAddFile("src/f", "new", kNew);
         FakeAddFile("dst/f", "old", kOld);
         FakeFailCommit("dst/f");
       },
       "Updating file dst/f.\nCould not update file dst/f with file src/f\n",
       [](const char* name) {
         EXPECT_EQ(FakeContents("dst/f"), "old") << name;
         EXPECT_EQ(FakeStampOf("dst/f").time, kOld.time) << name;
       }},
      {"older source file is left alone",
       [] {
         FakeAddFile("src/f", "old", kOld);
         FakeAddFile("dst/f", "new", kNew);
       },
       "", [](const char* name) { EXPECT_EQ(FakeContents("dst/f"), "new") << name; }},
      {"stamp not carried: the copier's line follows the adding line",
       [] {
         // The copy counts as a success although its stamp could not be set: the body arrives, the
         // copier prints its own line, and no "Could not add" line follows.
         FakeAddFile("src/f", "body", kMid);
         FakeAddFile("src/g", "other", kMid);
         FakeFailSetStamp("dst/f");
       },
       "Adding file dst/f.\nCouldn't update the date and time of target file.\n"
       "Adding file dst/g.\n",
       [](const char* name) { EXPECT_EQ(FakeContents("dst/f"), "body") << name; }},
  };
  // Each row starts from a fresh fake, since files and arranged failures of one row would change
  // the output of the next.
  for (const auto& c : cases) {
    SetUp();
    c.build();
    std::string expected = c.expected;
    // Searching backwards from position 0 can match only at the start of the string, so this asks
    // whether the text begins with the clash line.
    if (expected.rfind("Cannot synchronise", 0) == 0) {
      expected += kClash;
    }
    EXPECT_EQ(Pass(), Native(expected)) << c.name;
    c.check(c.name);
  }
}

// The rows with high bits set guard against signed comparison. As a signed 16-bit value 0x8000 is
// -32768 and would sort before 0x7F7D, turning an update into no action. Rows where date and time
// disagree show that the time counts only when the dates are equal.
TEST_F(ReconcileTest, NewerRuleDecidesByDateFirstThenTimeAsUnsignedWords) {
  static const struct {
    const char* name;
    FileStamp source;
    FileStamp target;
    bool updated;
  } cases[] = {
      {"same date, source two seconds later", {0x6001, 0x5021}, {0x6000, 0x5021}, true},
      {"equal stamps", {0x6000, 0x5021}, {0x6000, 0x5021}, false},
      {"same date, target two seconds later", {0x6000, 0x5021}, {0x6001, 0x5021}, false},
      {"later date, earlier time", {0x0000, 0x5022}, {0xBF7D, 0x5021}, true},
      {"earlier date, later time", {0xBF7D, 0x5021}, {0x0000, 0x5022}, false},
      // 16:00:00 against 15:59:58, and 2044-01-01 against 2043-12-31: high bits set.
      {"time with the top bit set", {0x8000, 0x5021}, {0x7F7D, 0x5021}, true},
      {"date with the top bit set", {0x0000, 0x8021}, {0xBF7D, 0x7F9F}, true},
      {"target date with the top bit set", {0xBF7D, 0x7F9F}, {0x0000, 0x8021}, false},
  };
  for (const auto& c : cases) {
    SetUp();
    // Both bodies have six characters, so the sizes cannot hint at which file survived; only the
    // contents tell.
    FakeAddFile("src/f", "source", c.source);
    FakeAddFile("dst/f", "target", c.target);
    EXPECT_EQ(Pass(), c.updated ? Native("Updating file dst/f.\n") : "") << c.name;
    EXPECT_EQ(FakeContents("dst/f"), c.updated ? "source" : "target") << c.name;
  }
}

// Sizes play no part in the decision: equal stamps give kSame and the pass prints nothing, even
// where the bodies plainly differ.
TEST_F(ReconcileTest, EqualStampsWithDifferentSizesAreLeftAlone) {
  FakeAddFile("src/f", "short", kMid);
  FakeAddFile("dst/f", "a good deal longer", kMid);
  EXPECT_EQ(Pass(), "");
}

// A directory's line comes before those of its contents because it is made before ReconcileLevel
// descends, and the whole subtree is finished before the next sibling. Below a directory just made
// the target list is null, so each entry there is added without any stamp comparison.
TEST_F(ReconcileTest, OutputFollowsTheWalkDepthFirst) {
  FakeAddFile("src/a/b/c", "c", kMid);
  FakeAddFile("src/a/d", "d", kMid);
  FakeAddFile("src/e", "e", kMid);
  FakeAddDirectory("src/f");
  FakeAddFile("src/g/h/i", "i", kMid);
  EXPECT_EQ(Pass(), Native("Creating directory dst/a.\n"
                           "Creating directory dst/a/b.\n"
                           "Adding file dst/a/b/c.\n"
                           "Adding file dst/a/d.\n"
                           "Adding file dst/e.\n"
                           "Creating directory dst/f.\n"
                           "Creating directory dst/g.\n"
                           "Creating directory dst/g/h.\n"
                           "Adding file dst/g/h/i.\n"));
  // A second pass finds nothing left to do.
  EXPECT_EQ(Pass(), "");
}

// A caller may hand over any node of a list, so the pass has to find the start of both. If the
// source were walked from node d, the update of a would be missed; if the target were searched
// from node b, a would look absent and be added instead of updated.
TEST_F(ReconcileTest, BothListsAreWalkedWholeFromWhicheverNodeIsHandedOver) {
  // Every source entry has a target partner; only the first pair differs in stamp.
  FakeAddFile("src/a", "new", kNew);
  FakeAddFile("dst/a", "old", kOld);
  for (const char* name : {"b", "c", "d"}) {
    FakeAddFile(std::string("src/") + name, "same", kMid);
    FakeAddFile(std::string("dst/") + name, "same", kMid);
  }
  static const struct {
    const char* name;
    int sourceNode;  // index of the node handed over
    int targetNode;
  } cases[] = {
      {"first nodes", 0, 0},
      {"last nodes", 3, 3},
      {"middle nodes", 2, 1},
  };
  for (const auto& c : cases) {
    // Rewound to the first node, so that the indexes in the table count from the start of the list
    // whichever node the scan returns.
    DirEntry* sourceList = FirstEntry(ReadDirectory("src", kPairFlags));
    DirEntry* targetList = FirstEntry(ReadDirectory("dst", kPairFlags));
    DirEntry* sourceNode = sourceList;
    for (int i = 0; i < c.sourceNode; ++i) {
      sourceNode = sourceNode->Next();
    }
    DirEntry* targetNode = targetList;
    for (int i = 0; i < c.targetNode; ++i) {
      targetNode = targetNode->Next();
    }
    output_.clear();
    ReconcileDirectory("src", "dst", sourceNode, targetNode);
    EXPECT_EQ(output_, Native("Updating file dst/a.\n")) << c.name;
    FreeDirectory(sourceList);
    FreeDirectory(targetList);
    // The pass has just replaced this file, so the older one is put back for the next row;
    // otherwise the pair would have equal stamps and nothing would be updated.
    FakeAddFile("dst/a", "old", kOld);
  }
}

// With a null source, ReconcileLevel returns before any lookup. The file that only the target
// holds is neither reported nor deleted.
TEST_F(ReconcileTest, NullSourceListDoesNothingWhateverTheTargetHolds) {
  FakeAddFile("dst/only", "x", kMid);
  DirEntry* targetList = ReadDirectory("dst", kPairFlags);
  output_.clear();
  ReconcileDirectory("src", "dst", nullptr, targetList);
  EXPECT_EQ(output_, "");
  FreeDirectory(targetList);
}

// The root can be given as "" or "/", and both must yield "/f": a separator is needed after an
// empty path and must not be doubled after one that already ends in it.
TEST_F(ReconcileTest, DirectoryPathsGetExactlyOneSeparator) {
  static const struct {
    const char* name;
    const char* sourceDir;
    const char* targetDir;
    const char* expected;
  } cases[] = {
      {"no trailing separators", "src", "dst", "Adding file dst/f.\n"},
      {"trailing separators", "src/", "dst/", "Adding file dst/f.\n"},
      {"target is the root", "src", "", "Adding file /f.\n"},
      {"target is the root with its separator", "src", "/", "Adding file /f.\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    FakeAddFile("src/f", "x", kMid);
    EXPECT_EQ(Pass(Native(c.sourceDir), Native(c.targetDir)), Native(c.expected)) << c.name;
    // The printed path could look right while the copy went elsewhere or happened twice, so the
    // number of files put in place is checked too.
    EXPECT_EQ(FakeReplacedFiles().size(), 1u) << c.name;
  }
}

// Names are case-sensitive here, so an entry found only by ignoring case is reached under its
// own spelling; the source's spelling would name a path that does not exist.
TEST_F(ReconcileTest, TargetKeepsItsOwnSpellingWhenOnlyTheCaseDiffers) {
  if (kNamesIgnoreCase) {
    GTEST_SKIP() << "names ignore case here: the source's spelling names the same entry";
  }
  // Three pairs that differ in case only: a file to update, a file whose target is newer and so
  // gets no line, and a directory. The file inside the directory must be added below dIR, which
  // shows that the target's spelling is carried down into the next level.
  FakeAddFile("src/File.TXT", "new", kNew);
  FakeAddFile("dst/FILE.txt", "old", kOld);
  FakeAddFile("src/same.txt", "old", kOld);
  FakeAddFile("dst/SAME.TXT", "new", kNew);
  FakeAddFile("src/Dir/x", "x", kMid);
  FakeAddDirectory("dst/dIR");
  EXPECT_EQ(Pass(), Native("Adding file dst/dIR/x.\nUpdating file dst/FILE.txt.\n"));
  EXPECT_EQ(FakeReplacedFiles(),
            (std::vector<std::string>{Native("dst/dIR/x"), Native("dst/FILE.txt")}));
  // Neither the source's file name nor its directory name may have appeared on the target as a
  // second entry.
  EXPECT_FALSE(FakeIsFile("dst/File.TXT"));
  EXPECT_FALSE(FakeIsDirectory("dst/Dir"));
}

// The stamps make a wrong match visible: matched with the older "A", the source would replace it
// and print an update. Matched with the newer "a", it does nothing.
TEST_F(ReconcileTest, ExactCaseTwinIsPreferredToAFoldedMatch) {
  // On the target both "a" and "A" exist; the source "a" is compared with "a" only.
  FakeAddFile("src/a", "source", kMid);
  FakeAddFile("dst/A", "older twin", kOld);
  FakeAddFile("dst/a", "newer twin", kNew);
  EXPECT_EQ(Pass(), "");
  EXPECT_EQ(FakeContents("dst/A"), "older twin");
  EXPECT_EQ(FakeContents("dst/a"), "newer twin");
}

// Both passes of a two-way pair over the same two snapshots, as the pair driver runs them.
struct TwoPasses {
  // Output of the pass from src to dst.
  std::string first;
  // Output of the pass back, from dst to src. It uses the snapshots taken before the first pass,
  // so it does not see what that pass created.
  std::string second;
};

// Follows the matching rules through both directions. In the row with src/Ab, src/aB and dst/AB,
// Ab comes first and takes AB, leaving aB without a partner, so it is added. On the way back AB
// pairs with Ab, is older, and nothing is printed; the dst/aB just added is not in the snapshot.
TEST_F(ReconcileTest, EachTargetEntryAnswersToOneSourceEntryAtMost) {
  struct File {
    const char* path;  // "name/" makes a directory
    FileStamp stamp;
  };
  static const struct {
    const char* name;
    std::vector<File> files;
    // Where names are case-sensitive, and where they are not (the source's spelling).
    const char* first;
    // Differs from the field before it only in spelling: where names ignore case the pass composes
    // the target path from the source entry, giving dst/Ab instead of dst/AB.
    const char* firstIgnoringCase;
    const char* second;
    const char* secondIgnoringCase;
  } cases[] = {
      {"exact twin is taken, its case twin added back",
       {{"src/a", kMid}, {"dst/A", kNew}, {"dst/a", kOld}},
       "Updating file dst/a.\n",
       "Updating file dst/a.\n",
       "Adding file src/A.\n",
       "Adding file src/A.\n"},
      {"one target for two folded names: the first in list order takes it",
       {{"src/Ab", kNew}, {"src/aB", kMid}, {"dst/AB", kOld}},
       "Updating file dst/AB.\nAdding file dst/aB.\n",
       "Updating file dst/Ab.\nAdding file dst/aB.\n",
       "",
       ""},
      {"a target with an exact twin in the source is never matched by case",
       {{"src/A", kNew}, {"src/a", kOld}, {"dst/a", kMid}},
       "Adding file dst/A.\n",
       "Adding file dst/A.\n",
       "Updating file src/a.\n",
       "Updating file src/a.\n"},
      {"two folded names, two targets, one each in list order",
       {{"src/AB", kNew}, {"src/Ab", kNew}, {"dst/aB", kOld}, {"dst/ab", kOld}},
       "Updating file dst/aB.\nUpdating file dst/ab.\n",
       "Updating file dst/AB.\nUpdating file dst/Ab.\n",
       "",
       ""},
      {"directory beside a file of the same folded name",
       {{"src/A", kMid}, {"src/a/", kMid}, {"dst/A/", kMid}},
       "Cannot synchronise src/A and dst/A:\n Objects are not the same type. (One is directory, "
       "one is not.)\nCreating directory dst/a.\n",
       "Cannot synchronise src/A and dst/A:\n Objects are not the same type. (One is directory, "
       "one is not.)\nCreating directory dst/a.\n",
       "Cannot synchronise dst/A and src/A:\n Objects are not the same type. (One is directory, "
       "one is not.)\n",
       "Cannot synchronise dst/A and src/A:\n Objects are not the same type. (One is directory, "
       "one is not.)\n"},
  };
  for (const auto& c : cases) {
    // Where names ignore case, two entries of one side that differ only in case cannot both
    // exist: such rows hold on case-sensitive file systems alone.
    std::set<std::string> folded;
    // Set when two paths of a row are equal once folded. The paths keep their "src/" or "dst/"
    // prefix, so src/a and dst/A do not count as twins, while src/A and src/a do.
    bool twinsOnOneSide = false;
    for (const File& file : c.files) {
      std::string name = file.path;
      // The parameter is unsigned char because std::tolower is undefined for negative values other
      // than EOF, which a plain char may hold.
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      // Without its trailing slash, a directory such as "src/a/" folds to the same name as the
      // file "src/A"; the two could not exist side by side either.
      if (!name.empty() && name.back() == '/') {
        name.pop_back();
      }
      // insert reports false in second when the name is already there. It stands on the left of
      // the || so that it runs for each file of the row.
      twinsOnOneSide = !folded.insert(name).second || twinsOnOneSide;
    }
    if (kNamesIgnoreCase && twinsOnOneSide) {
      continue;
    }
    // Unrelated entries around the twins make the target lists long enough for the index.
    for (int filler : {0, 40}) {
      SetUp();
      const std::string what = std::string(c.name) + ", " + std::to_string(filler) + " more";
      for (const File& file : c.files) {
        std::string path = file.path;
        if (path.back() == '/') {
          FakeAddDirectory(path.substr(0, path.size() - 1));
        } else {
          FakeAddFile(path, path, file.stamp);
        }
      }
      // The fillers have the same name and stamp on both sides, so they lengthen the lists without
      // adding a line to either output. Their bodies differ, but the pass does not compare bodies.
      for (int i = 0; i < filler; ++i) {
        FakeAddFile("src/f" + std::to_string(100 + i), "s", kMid);
        FakeAddFile("dst/f" + std::to_string(100 + i), "d", kMid);
      }
      // Scanned once and used for both passes, with the roles of the two lists exchanged for the
      // second.
      DirEntry* sourceList = ReadDirectory("src", kPairFlags);
      DirEntry* targetList = ReadDirectory("dst", kPairFlags);
      TwoPasses passes;
      output_.clear();
      ReconcileDirectory("src", "dst", sourceList, targetList);
      passes.first = output_;
      // Emptied between the passes; otherwise the second text would begin with the first.
      output_.clear();
      ReconcileDirectory("dst", "src", targetList, sourceList);
      passes.second = output_;
      FreeDirectory(sourceList);
      FreeDirectory(targetList);
      EXPECT_EQ(passes.first, Native(kNamesIgnoreCase ? c.firstIgnoringCase : c.first)) << what;
      EXPECT_EQ(passes.second, Native(kNamesIgnoreCase ? c.secondIgnoringCase : c.second)) << what;
      // The lists are already freed, so anything still allocated here would have been left by the
      // passes, their lookups included.
      EXPECT_EQ(FakeLiveAllocations(), 0u) << what;
    }
  }
}

// A raw line end in a name would split the report, and the rest of the name would read as a line
// of its own; the first row has a name whose tail looks like a failure line. The rows fix the
// limits of the escaping: 0x01, 0x1f and 0x7f are written in octal, while space, '~', 0x80 and
// 0xff pass through unchanged.
TEST_F(ReconcileTest, ControlBytesInPathsAreWrittenInOctal) {
  // Two names of line ends: a line longer than the console's buffer, where the path limit
  // allows one (the 16-bit flavour's 255 characters do not).
  const std::string lineEnds(kFlavour16Bit ? 120 : 250, '\n');
  std::string lineEndsPrinted;
  for (std::size_t i = 0; i < lineEnds.size(); ++i) {
    lineEndsPrinted += "\\012";
  }
  const struct {
    const char* name;
    std::string file;  // below src, in a directory of its own when it holds a separator
    std::string expected;
  } cases[] = {
      {"line end", "x.\nCould not add file FORGED!",
       "Adding file dst/x.\\012Could not add file FORGED!.\n"},
      {"first and last control bytes and delete", "\x01\x1f\x7f",
       "Adding file dst/\\001\\037\\177.\n"},
      {"other bytes as they are", " ~\x80\xff", "Adding file dst/ ~\x80\xff.\n"},
      {"a line longer than one write", lineEnds + "/" + lineEnds,
       "Creating directory dst/" + lineEndsPrinted + ".\nAdding file dst/" + lineEndsPrinted + "/" +
           lineEndsPrinted + ".\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    FakeAddFile("src/" + c.file, "body", kMid);
    EXPECT_EQ(Pass(), Native(c.expected)) << c.name;
    EXPECT_EQ(FakeContents("dst/" + c.file), "body") << c.name;
    // The tail of the first name reads like a failure, yet no problem may be recorded: all these
    // files are copied.
    EXPECT_FALSE(ProblemReported()) << c.name;
  }
}

// Builds the target list from twins of one name that tell by the pass's output which of them
// was found: "ab" an older file (update), "Ab" a directory (type clash), "AB" a newer file
// (nothing), "aB" the exact name, older (update), with `filler` unrelated newer files around.
DirEntry* TwinList(const std::vector<std::string>& twins, int filler) {
  std::vector<std::string> names;
  // Half of the fillers go before the twins and the rest after them. For 41 that is 20 before and
  // 21 after, so the twins sit in the middle of the list and not at an end.
  for (int i = 0; i < filler / 2; ++i) {
    names.push_back("f" + std::to_string(100 + i));
  }
  names.insert(names.end(), twins.begin(), twins.end());
  // The capital F cannot create further case twins, because the numbers continue where the first
  // half stopped.
  for (int i = filler / 2; i < filler; ++i) {
    names.push_back("F" + std::to_string(100 + i));
  }
  DirEntry* last = nullptr;
  for (const std::string& name : names) {
    bool directory = name == "Ab";
    bool older = name == "ab" || name == "aB";
    // A trailing slash makes BuildList produce a directory. Names other than "ab" and "aB" get the
    // newer stamp, so finding one of them prints nothing unless it is the directory.
    DirEntry* entry = BuildList({directory ? name + "/" : name}, older ? kOld : kNew);
    if (last != nullptr) {
      ListAppend(last, entry);
    }
    // Appending after the latest node keeps the list in the order of names, and it is this order
    // that decides which folded twin counts as first. The node returned is therefore the last one;
    // the caller owns the list and has to rewind it before searching from the start.
    last = entry;
  }
  return last;
}

// Each order of the twins must give the same answer with 0, 40 and 41 fillers. An index that
// returned some other folded twin than the first in list order would show at once, since update,
// clash and silence are different outputs. An exact name wins even when it stands last.
TEST_F(ReconcileTest, SortedLookupOfALongTargetListFindsWhatTheLinearSearchFinds) {
  static const struct {
    const char* name;
    std::vector<std::string> twins;
    const char* expected;
  } cases[] = {
      {"first folded: older file",
       {"ab", "Ab", "AB"},
       kNamesIgnoreCase ? "Updating file dst/aB.\n" : "Updating file dst/ab.\n"},
      {"first folded: directory",
       {"Ab", "ab", "AB"},
       kNamesIgnoreCase ? "Cannot synchronise src/aB and dst/aB:\n"
                          " Objects are not the same type. (One is directory, one is not.)\n"
                        : "Cannot synchronise src/aB and dst/Ab:\n"
                          " Objects are not the same type. (One is directory, one is not.)\n"},
      {"first folded: newer file", {"AB", "Ab", "ab"}, ""},
      {"exact name after folded ones", {"Ab", "AB", "aB"}, "Updating file dst/aB.\n"},
      {"no twin at all", {"zz"}, "Adding file dst/aB.\n"},
  };
  FakeAddFile("src/aB", "source", kMid);
  for (const auto& c : cases) {
    // A short list is searched linearly; a long one through the sorted index.
    for (int filler : {0, 40, 41}) {
      const std::string what = std::string(c.name) + ", " + std::to_string(filler) + " more";
      DirEntry* sourceList = BuildList({"aB"}, kMid);
      DirEntry* targetList = TwinList(c.twins, filler);
      // The disk holds the twins that the target list describes.
      for (const std::string& twin : c.twins) {
        // "Ab" stands for a directory here as in TwinList, and the stamps below repeat its rule,
        // so that what the pass does on disk agrees with the list it was given.
        if (twin == "Ab") {
          FakeAddDirectory("dst/" + twin);
        } else {
          FakeAddFile("dst/" + twin, "target", twin == "ab" || twin == "aB" ? kOld : kNew);
        }
      }
      std::string expected = Native(c.expected);
      // The linear search itself agrees with the expectation.
      DirEntry* linear = FindEntry(sourceList, FirstEntry(targetList));
      // The only row with a single twin is "zz", which does not match "aB" even with case ignored;
      // in the other rows something must be found.
      EXPECT_EQ(linear == nullptr, c.twins.size() == 1) << what;
      output_.clear();
      ReconcileDirectory("src", "dst", sourceList, targetList);
      EXPECT_EQ(output_, expected) << what;
      FreeDirectory(sourceList);
      FreeDirectory(targetList);
      // Undo an add or update so that each round starts alike.
      FakeReset();
      FakeAddDirectory("dst");
      FakeAddFile("src/aB", "source", kMid);
    }
  }
}

TEST_F(ReconcileTest, LongTargetListMatchesEveryEntryAsTheShortOneDoes) {
  // Forty files on each side, every one with a partner whose name differs only in case,
  // half newer and half older: each pass updates the same half whether indexed or not.
  for (int count : {20, 40}) {
    SetUp();
    std::string expected;
    for (int i = 0; i < count; ++i) {
      // Numbers from 1000 upwards all have four digits, so the order by name is the order by
      // number, and expected can be built up in the same loop.
      std::string name = "name" + std::to_string(1000 + i);
      std::string upper = "NAME" + std::to_string(1000 + i);
      // Even numbers are newer than the target's kMid and odd ones older. One wrong pairing would
      // go unseen if all stamps were alike, whereas here each update line must name the partner
      // with the same number.
      bool newer = i % 2 == 0;
      FakeAddFile("src/" + name, "s", newer ? kNew : kOld);
      FakeAddFile("dst/" + upper, "t", kMid);
      if (newer) {
        // Where names ignore case the source's spelling names the same file.
        expected += Native("Updating file dst/" + (kNamesIgnoreCase ? name : upper) + ".\n");
      }
    }
    EXPECT_EQ(Pass(), expected) << count << " entries";
  }
}

TEST_F(ReconcileTest, EntryWhosePathWouldBeTooLongIsReportedAndSkipped) {
  // The long directory leaves room for "/" and nine characters, and a directory there for "/",
  // five characters and its own "/*.*".
  static const struct {
    // The limit is checked for the source path first and then for the target path. Each row makes
    // one of them long, and the skip line must name the side that did not fit.
    const char* name;
    bool sourceIsLong;
  } cases[] = {{"long source", true}, {"long target", false}};
  for (const auto& c : cases) {
    SetUp();
    const std::string longDir = PathOfLength(c.sourceIsLong ? "s" : "t", kMaxPath - 10);
    const std::string sourceDir = c.sourceIsLong ? longDir : "src";
    const std::string targetDir = c.sourceIsLong ? "dst" : longDir;
    FakeAddDirectory(targetDir);
    FakeAddFile(sourceDir + "/abcdefghi", "fits exactly", kMid);
    FakeAddFile(sourceDir + "/abcdefghij", "one too long", kMid);
    FakeAddFile(sourceDir + "/dir/x", "x", kMid);
    FakeAddFile(sourceDir + "/dirxxx/x", "x", kMid);
    const std::string sep = Native("/");
    // The lines after the first skip show that the buffers were cut back to the directory: the
    // next entry is composed from the proper length and not behind the name that failed.
    EXPECT_EQ(Pass(sourceDir, targetDir),
              "Adding file " + targetDir + sep + "abcdefghi.\n" +  //
                  "Skipping " + (c.sourceIsLong ? sourceDir : targetDir) + sep +
                  "abcdefghij: path too long.\n" +  //
                  "Creating directory " + targetDir + sep + "dir.\n" + "Adding file " + targetDir +
                  sep + "dir" + sep + "x.\n" +  //
                  "Skipping " + (c.sourceIsLong ? sourceDir : targetDir) + sep +
                  "dirxxx: path too long.\n")
        << c.name;
    EXPECT_TRUE(ProblemReported()) << c.name;
    EXPECT_EQ(FakeContents(targetDir + "/abcdefghi"), "fits exactly") << c.name;
    EXPECT_FALSE(FakeIsFile(targetDir + "/abcdefghij")) << c.name;
    EXPECT_FALSE(FakeIsDirectory(targetDir + "/dirxxx")) << c.name;
  }
}

// When a root itself does not fit, ReconcileDirectory stops before it walks anything, so the file
// in the source gets no line. The target list can be null because it is not reached.
TEST_F(ReconcileTest, DirectoryPathOverTheLimitIsReportedAlone) {
  FakeAddFile("src/f", "x", kMid);
  DirEntry* sourceList = ReadDirectory("src", kPairFlags);
  const std::string tooLong(kMaxPath + 1, 'y');
  output_.clear();
  ReconcileDirectory("src", tooLong.c_str(), sourceList, nullptr);
  EXPECT_EQ(output_, "Skipping " + tooLong + ": path too long.\n");
  FreeDirectory(sourceList);
}

TEST_F(ReconcileTest, TreeAsDeepAsThePathLimitAllowsIsCopiedWhole) {
  const std::size_t depth = (kMaxPath - 3 - 4) / 2;
  std::string path = "src";
  for (std::size_t i = 0; i < depth; ++i) {
    path += Native("/d");
  }
  // The deepest directory leaves room for a separator and a name of one character.
  FakeAddFile(path + "/z", "deep", kMid);
  std::string output = Pass();
  EXPECT_EQ(FakeMadeDirectories().size(), depth);
  // Dropping the first three characters removes "src" and leaves the chain of directories, which
  // is then looked for below "dst".
  EXPECT_EQ(FakeContents("dst" + path.substr(3) + "/z"), "deep");
  EXPECT_EQ(output.find("Skipping"), std::string::npos);
}

// The order of two files by the instants each can stand for.
TEST(StampOrderTest, OrderOfInstantsFollowsTheRule) {
  // A shared instant is looked for first and outweighs the ends of the lists. For {0, 50, 80} and
  // {10, 50} the source steps from 0 to 50, the target from 10 to 50, and they meet: the same. For
  // {100, 300} and {200, 400} nothing is shared, 100 is not after 400 and 300 is not before 200,
  // so it cannot be told.
  static const struct {
    const char* name;
    std::vector<std::int64_t> source;
    std::vector<std::int64_t> target;
    StampOrder expected;
  } cases[] = {
      {"one instant each, later", {100}, {98}, StampOrder::kNewer},
      {"one instant each, earlier", {98}, {100}, StampOrder::kOlder},
      {"one instant each, equal", {100}, {100}, StampOrder::kSame},
      {"the source's one is the target's second", {200}, {100, 200}, StampOrder::kSame},
      {"the target's one is the source's first", {100, 3700}, {100}, StampOrder::kSame},
      {"shared in the middle of three", {0, 50, 80}, {10, 50}, StampOrder::kSame},
      {"later than every reading", {202}, {100, 200}, StampOrder::kNewer},
      {"earlier than every reading", {98}, {100, 200}, StampOrder::kOlder},
      {"between the readings", {150}, {100, 200}, StampOrder::kCannotTell},
      {"readings on both sides interleave", {100, 300}, {200, 400}, StampOrder::kCannotTell},
      {"all of the source's after all of the target's", {300, 400}, {100, 200}, StampOrder::kNewer},
      {"all of the source's before all of the target's",
       {100, 200},
       {300, 400},
       StampOrder::kOlder},
      {"two seconds apart is not the same", {102}, {100, 104}, StampOrder::kCannotTell},
  };
  for (const auto& c : cases) {
    // Each list needs at least one instant, because OrderOfInstants reads the first and last
    // elements without checking the counts.
    EXPECT_EQ(OrderOfInstants(c.source.data(), static_cast<int>(c.source.size()), c.target.data(),
                              static_cast<int>(c.target.size())),
              c.expected)
        << c.name;
  }
}

// Stamps of instants and wall clocks of a FAT without a zone, compared in Berlin.
TEST(StampOrderTest, CompareStampsReadsWallClocksInTheLocalZone) {
#if defined(_WIN32)
  GTEST_SKIP() << "zone rules are read by the POSIX C library only";
#endif
  // Has to be in place before the comparisons, because a wall clock is turned into instants by the
  // rules of the local zone.
  ScopedZone zone(kBerlin);
  // The first field says whether the stamp is a wall clock, the second how many minutes the mount
  // adds to UTC. For an instant the offset is not used.
  constexpr StampClock kInstant = {false, 0};
  constexpr StampClock kMountUtc = {true, 0};
  // Through this mount 12:00 on the wall clock reads as 11:00 UTC, since the offset is subtracted.
  constexpr StampClock kMountPlus60 = {true, 60};
  // 12:00 on the stick in summer: 10:00 UTC as Berlin's time, 12:00 UTC through a UTC mount.
  const FileStamp stick = Stamp(2026, 7, 1, 12, 0, 0);
  // In summer the stick's 12:00 can be 10:00 UTC by Berlin's time or 12:00 UTC by the UTC mount. A
  // source at either is the same age, 10:30 falls between them and cannot be told, and 12:00:02 is
  // after both. Two wall clocks of 14:00 and 12:00 stand for {12:00, 14:00} and {10:00, 12:00},
  // which share 12:00. At 15:00 the earliest reading, 13:00, is already after the stick's latest.
  static const struct {
    const char* name;
    FileStamp source;
    StampClock sourceClock;
    FileStamp target;
    StampClock targetClock;
    StampOrder expected;
  } cases[] = {
      {"instants: later", Stamp(2026, 7, 1, 12, 0, 2), kInstant, stick, kInstant,
       StampOrder::kNewer},
      {"instants: earlier", Stamp(2026, 7, 1, 11, 59, 58), kInstant, stick, kInstant,
       StampOrder::kOlder},
      {"instants: equal", stick, kInstant, stick, kInstant, StampOrder::kSame},
      {"the stick's local reading", Stamp(2026, 7, 1, 10, 0, 0), kInstant, stick, kMountUtc,
       StampOrder::kSame},
      {"the mount's reading (an earlier version wrote it)", Stamp(2026, 7, 1, 12, 0, 0), kInstant,
       stick, kMountUtc, StampOrder::kSame},
      {"the mount's reading at +60", Stamp(2026, 7, 1, 11, 0, 0), kInstant, stick, kMountPlus60,
       StampOrder::kSame},
      {"between the readings", Stamp(2026, 7, 1, 10, 30, 0), kInstant, stick, kMountUtc,
       StampOrder::kCannotTell},
      {"after both readings", Stamp(2026, 7, 1, 12, 0, 2), kInstant, stick, kMountUtc,
       StampOrder::kNewer},
      {"before both readings", Stamp(2026, 7, 1, 9, 59, 58), kInstant, stick, kMountUtc,
       StampOrder::kOlder},
      {"the stick as the source, after the laptop's", stick, kMountUtc, Stamp(2026, 7, 1, 9, 0, 0),
       kInstant, StampOrder::kNewer},
      {"the stick as the source, between", stick, kMountUtc, Stamp(2026, 7, 1, 11, 0, 0), kInstant,
       StampOrder::kCannotTell},
      {"one wall clock under two mounts", stick, kMountUtc, stick, kMountPlus60, StampOrder::kSame},
      {"wall clocks three hours apart", Stamp(2026, 7, 1, 15, 0, 0), kMountUtc, stick, kMountUtc,
       StampOrder::kNewer},
      {"wall clocks an hour apart: the readings meet", Stamp(2026, 7, 1, 14, 0, 0), kMountUtc,
       stick, kMountUtc, StampOrder::kSame},
      {"the hour repeated in autumn: either reading", Stamp(2026, 10, 25, 1, 30, 0), kInstant,
       Stamp(2026, 10, 25, 2, 30, 0), kMountPlus60, StampOrder::kSame},
      {"the hour repeated in autumn: between them", Stamp(2026, 10, 25, 1, 0, 0), kInstant,
       Stamp(2026, 10, 25, 2, 30, 0), kMountPlus60, StampOrder::kCannotTell},
      {"winter: one reading, later", Stamp(2026, 1, 15, 11, 0, 2), kInstant,
       Stamp(2026, 1, 15, 12, 0, 0), kMountPlus60, StampOrder::kNewer},
  };
  // In the autumn rows 02:30 occurs twice in Berlin, at 00:30 and 01:30 UTC, and the +60 mount
  // reads it as 01:30 as well. So 01:30 is a match and 01:00 lies between. In January both the
  // zone and the mount give 11:00, leaving a single instant, and two seconds more is enough to be
  // newer.
  for (const auto& c : cases) {
    EXPECT_EQ(CompareStamps(c.source, c.sourceClock, c.target, c.targetClock), c.expected)
        << c.name;
  }
}

// A stick written in local time (a PC's, Berlin in summer), mounted as a desktop mounts it
// (the kernel's zone, UTC): an edit on the laptop is compared with every instant the stick's
// wall clock can mean; where it falls between them, neither file replaces the other.
TEST_F(ReconcileTest, WallClockOfAStickThatCannotBeToldHoldsBothFiles) {
#if defined(_WIN32)
  GTEST_SKIP() << "zone rules are read by the POSIX C library only";
#endif
  ScopedZone zone(kBerlin);
  const FileStamp stick = Stamp(2026, 7, 1, 12, 0, 0);  // 10:00 UTC as the PC meant it
  static const struct {
    const char* name;
    FileStamp laptop;  // UTC
    // The pass from laptop to stick replaces the stick's file.
    bool updated;
    // Neither pass may replace anything; both report that the file could not be updated.
    bool held;
    // Only the pass back from the stick copies. With all three flags false the pair counts as the
    // same age and both passes are silent.
    bool older;
  } cases[] = {
      {"the PC's instant", Stamp(2026, 7, 1, 10, 0, 0), false, false, false},
      {"what an earlier version wrote through the mount", Stamp(2026, 7, 1, 12, 0, 0), false, false,
       false},
      {"older than both", Stamp(2026, 7, 1, 9, 0, 0), false, false, true},
      {"newer than the PC's edit, within the hour", Stamp(2026, 7, 1, 10, 30, 0), false, true,
       false},
      {"newer than both", Stamp(2026, 7, 1, 12, 30, 0), true, false, false},
  };
  for (const auto& c : cases) {
    SetUp();
    // Declared anew after SetUp, which starts the fake afresh, and before the scan, so that the
    // stamps below "dst" are read as wall clocks without a zone.
    FakeMountZonelessFat("dst", 0);
    FakeAddFile("src/f", "laptop", c.laptop);
    FakeAddFile("dst/f", "stick", stick);
    std::string expected;
    if (c.updated) {
      expected = Native("Updating file dst/f.\n");
    } else if (c.held) {
      expected = Native("Could not update file dst/f with file src/f\n");
    }
    EXPECT_EQ(Pass(), expected) << c.name;
    // A held pair has to count as a problem, not just print a line, so that the run does not pass
    // for a complete one.
    EXPECT_EQ(ProblemReported(), c.held) << c.name;
    EXPECT_EQ(FakeContents("dst/f"), c.updated ? "laptop" : "stick") << c.name;
    if (c.updated) {
      // The stick gets the local wall clock of the laptop's instant: 14:30 in Berlin.
      const FileStamp written = FakeStampOf("dst/f");
      EXPECT_EQ(written.date, Stamp(2026, 7, 1, 14, 30, 0).date) << c.name;
      EXPECT_EQ(written.time, Stamp(2026, 7, 1, 14, 30, 0).time) << c.name;
      // The stick now shows 14:30, one reading of which is the laptop's 12:30 UTC. The pair is
      // therefore the same age, and neither direction may copy it again.
      EXPECT_EQ(Pass(), "") << c.name;
      EXPECT_EQ(Pass("dst", "src"), "") << c.name;
    }
    // The pass the other way round holds the file too, or brings the stick's newer one.
    std::string back;
    if (c.held) {
      back = Native("Could not update file src/f with file dst/f\n");
    } else if (c.older) {
      back = Native("Updating file src/f.\n");
    }
    // Scans again after the first pass. In the held case the same pair is refused with the two
    // paths exchanged, and in the updated case the pair has settled and nothing is printed.
    EXPECT_EQ(Pass("dst", "src"), back) << c.name;
  }
}

// Copies to and from such a stick carry what the PC shows: a copy from it gets the instant of
// its wall clock as local time, a copy onto it the local wall clock; either pair settles.
TEST_F(ReconcileTest, CopiesOfAStickInLocalTimeSettle) {
#if defined(_WIN32)
  GTEST_SKIP() << "zone rules are read by the POSIX C library only";
#endif
  ScopedZone zone(kLosAngeles);
  FakeMountZonelessFat("dst", 0);
  FakeAddFile("src/laptop", "l", Stamp(2026, 7, 1, 20, 0, 0));  // 13:00 in Los Angeles
  FakeAddFile("dst/pc", "p", Stamp(2026, 12, 24, 18, 0, 0));    // a PC's 18:00 in December
  // Months older than both readings of the stick's December stamp, so the order is certain: the
  // first pass leaves the pair alone and the pass back updates it.
  FakeAddFile("src/old", "o", Stamp(2026, 1, 2, 3, 4, 6));
  FakeAddFile("dst/old", "n", Stamp(2026, 12, 24, 18, 0, 0));
  // The file pc exists only on the target and is not mentioned, since a pass looks at source
  // entries alone; it is copied by the pass in the other direction.
  EXPECT_EQ(Pass(), Native("Adding file dst/laptop.\n"));
  EXPECT_EQ(Pass("dst", "src"), Native("Updating file src/old.\nAdding file src/pc.\n"));
  const FileStamp onStick = FakeStampOf("dst/laptop");
  EXPECT_EQ(onStick.date, Stamp(2026, 7, 1, 13, 0, 0).date);
  EXPECT_EQ(onStick.time, Stamp(2026, 7, 1, 13, 0, 0).time);
  // The mount would read 18:00 as 18:00 UTC on the 24th. The copies must instead carry the local
  // reading, eight hours later and so on the next day, for the file that was added and the one
  // that was updated alike.
  for (const char* name : {"src/pc", "src/old"}) {
    const FileStamp onLaptop = FakeStampOf(name);
    EXPECT_EQ(onLaptop.date, Stamp(2026, 12, 25, 2, 0, 0).date) << name;  // 18:00 PST in UTC
    EXPECT_EQ(onLaptop.time, Stamp(2026, 12, 25, 2, 0, 0).time) << name;
  }
  // Fresh scans in both directions find nothing to do, so the stamps written by the copies compare
  // as the same age whichever side is the source.
  EXPECT_EQ(Pass(), "");
  EXPECT_EQ(Pass("dst", "src"), "");
  EXPECT_FALSE(ProblemReported());
}

}  // namespace
