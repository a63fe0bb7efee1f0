/*
 * Runs whole pairs through ProcessPair on a fake file system and compares the complete console
 * text, then the trees left behind. Most tests are tables: a case starts with Restart, builds its
 * trees, runs the pair and is checked for the problem flag and for snapshots still allocated.
 * Trees are built before a failure is armed, and where a pair runs twice only the output is
 * cleared, so that files and the problem flag carry over. Expected text is written with '/' and,
 * where it holds paths with separators, goes through Native to get the platform's own.
 */
#include "main/pair_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/file_system_fake.h"
#include "snapshot/scanner.h"
#include "tests/test_util.h"

namespace {

// Files share this stamp unless a test is about updates, so a name present on both sides counts as
// in step and only missing names cause work.
constexpr FileStamp kStamp = {0x5000, 0x5021};

// The lines of a pair from src to dst before and between the passes' own lines.
constexpr char kReadingBoth[] =
    "\nReading primary directory. (src)\nReading secondary directory. (dst)\n";
// The header names the tree being changed first and the tree it is compared with second, so the
// two names swap places in the second pass.
constexpr char kFirstPass[] =
    "Performing synchronisation first pass.\n (Tandrel directory dst with src.)\n";
constexpr char kSecondPass[] =
    "Performing synchronisation second pass.\n (Tandrel directory src with dst.)\n";

using PairDriverTest = FakeTest;

// A source with a file and a subdirectory, and a destination with a file.
void BuildBothTrees() {
  // Each side holds something the other lacks, so a pair that went on after a failed scan would
  // copy files and be caught by the checks that nothing was made.
  FakeAddFile("src/f", "x", kStamp);
  FakeAddFile("src/d/g", "x", kStamp);
  FakeAddFile("dst/h", "x", kStamp);
}

// Makes the first allocation of the scan of `destination` fail, after the scan of `source`.
void FailFirstAllocationOfSecondScan(const char* source) {
  // The source is scanned once as a rehearsal to count its allocations. If that takes 3 calls, the
  // 4th from now is refused: the pair's own source scan uses up 3 and the destination scan meets
  // the failure at once. The flags must equal those ProcessPair scans with, or the count is off.
  // The rehearsal's snapshot is freed at once, so it does not show up as a leak.
  std::size_t before = FakeAllocationCalls();
  FreeDirectory(ReadDirectory(source, ScanRecurse | ScanDropDots));
  FakeFailAllocation(static_cast<int>(FakeAllocationCalls() - before + 1));
}

// The expected text is put together from the row: the reading lines, the error line with the
// failed path, then the report that belongs to the scan status. The flag secondaryRead says that
// the second reading line is printed, not that the scan worked, so it is true for a missing
// destination. For "!src" the failed path is "src", because the marker is stripped before anything
// is printed.
TEST_F(PairDriverTest, FailedScanIsReportedByItsStatusAndThePairAbandoned) {
  const std::string readingBoth = kReadingBoth;
  static const struct {
    const char* name;
    const char* source;
    void (*build)();
    bool secondaryRead;
    const char* failedPath;
    const char* report;
  } cases[] = {
      {"source missing", "src", [] { FakeAddDirectory("dst"); }, false, "src",
       "Could not find target directory.\n"},
      {"one-way source missing", "!src", [] { FakeAddDirectory("dst"); }, false, "src",
       "Could not find target directory.\n"},
      {"destination missing", "src", [] { FakeAddFile("src/f", "x", kStamp); }, true, "dst",
       "Could not find target directory.\n"},
      {"source unreadable", "src",
       [] {
         BuildBothTrees();
         // A refused search has no message of its own and falls through to the unknown error,
         // which prints the status value.
         FakeFailFindFirst("src", kDosAccessDenied);
       },
       false, "src", "An unknown error occurred - value 4.\nPlease refer to the programmer...\n"},
      {"destination unreadable deep down", "src",
       [] {
         BuildBothTrees();
         // The failing directory lies below the root, yet the report names "dst": one unreadable
         // level fails the scan of the whole tree. The error code differs from the case above and
         // still ends in the same value 4.
         FakeAddFile("dst/sub/g", "x", kStamp);
         FakeFailFindFirst("dst/sub", kDosGeneralFailure);
       },
       true, "dst", "An unknown error occurred - value 4.\nPlease refer to the programmer...\n"},
      {"no memory for the source", "src",
       [] {
         BuildBothTrees();
         FakeFailAllocation(1);
       },
       false, "src",
       "Not enough memory to perform synchronisation.\n (Couldn't allocate file list.)\n"},
      {"no memory for the destination", "src",
       [] {
         // The trees must exist before the helper runs, since it counts the allocations of a real
         // scan of "src".
         BuildBothTrees();
         FailFirstAllocationOfSecondScan("src");
       },
       true, "dst",
       "Not enough memory to perform synchronisation.\n (Couldn't allocate file list.)\n"},
      // An empty name is no directory, never the root: nothing of the root is read.
      {"marker alone", "!", [] { FakeAddFile("r", "r", kStamp); }, false, "",
       "Could not find target directory.\n"},
      {"empty source", "", [] { FakeAddFile("r", "r", kStamp); }, false, "",
       "Could not find target directory.\n"},
  };
  for (const auto& c : cases) {
    Restart();
    c.build();
    ProcessPair(c.source, "dst");
    FakeFailAllocation(0);
    // Where only the primary was read, it is the path that failed.
    EXPECT_EQ(output_, (c.secondaryRead ? readingBoth
                                        : "\nReading primary directory. (" +
                                              std::string(c.failedPath) + ")\n") +
                           "Error reading directory " + c.failedPath + ":\n" + c.report)
        << c.name;
    EXPECT_TRUE(ProblemReported()) << c.name;
    // The primary snapshot, if any, is released; nothing is made or copied.
    EXPECT_EQ(FakeLiveAllocations(), 0u) << c.name;
    // A scan that stops halfway must also close the directory searches it has open, which matters
    // most for the failure inside "dst/sub".
    EXPECT_EQ(FakeOpenSearches(), 0u) << c.name;
    EXPECT_TRUE(FakeMadeDirectories().empty()) << c.name;
    EXPECT_TRUE(FakeReplacedFiles().empty()) << c.name;
    // With an empty name, even one search would mean that the root had been read; the file "r" is
    // there to be found by such a mistake.
    if (c.failedPath[0] == '\0') {
      EXPECT_TRUE(FakeSearchPatterns().empty()) << c.name;
    }
  }
}

// The empty destination is noticed before the source is scanned, although both reading lines are
// printed. That is why "missing" gives the same report as "src": the error names the empty path,
// and the missing source is never looked for.
TEST_F(PairDriverTest, EmptyDestinationIsNoDirectory) {
  for (const char* source : {"src", "!src", "missing"}) {
    Restart();
    FakeAddFile("src/f", "x", kStamp);
    ProcessPair(source, "");
    std::string shown = source[0] == '!' ? source + 1 : source;
    EXPECT_EQ(output_, "\nReading primary directory. (" + shown +
                           ")\nReading secondary directory. ()\nError reading directory :\n"
                           "Could not find target directory.\n")
        << source;
    EXPECT_TRUE(ProblemReported()) << source;
    // Neither tree is read, nothing is made.
    EXPECT_TRUE(FakeSearchPatterns().empty()) << source;
    EXPECT_TRUE(FakeMadeDirectories().empty()) << source;
    EXPECT_TRUE(FakeReplacedFiles().empty()) << source;
    EXPECT_EQ(FakeLiveAllocations(), 0u) << source;
  }
}

// Every pair that both scans read: the header lines, the passes and what they did.
TEST_F(PairDriverTest, PairsThatCanBeReadRunTheirPasses) {
  // The check function receives the case name only to label its failures. Lambdas without captures
  // convert to the plain function pointers of the table.
  static const struct {
    const char* name;
    void (*build)();
    const char* source;
    const char* destination;
    const char* earlierSource;  // a pair from here to "dst" that fails first, or null
    std::string expected;
    void (*check)(const char* name);
  } cases[] = {
      {"two-way pair runs both passes from the first snapshots",
       [] {
         FakeAddFile("src/a", "a", kStamp);
         FakeAddFile("src/sub/b", "b", kStamp);
         FakeAddFile("dst/c", "c", kStamp);
       },
       "src", "dst", nullptr,
       // The second pass does not see what the first one added to dst.
       std::string(kReadingBoth) + kFirstPass +
           "Adding file dst/a.\n"
           "Creating directory dst/sub.\n"
           "Adding file dst/sub/b.\n" +
           kSecondPass + "Adding file src/c.\n",
       [](const char* name) {
         EXPECT_EQ(FakeNamesIn("src"), (std::vector<std::string>{"a", "c", "sub"})) << name;
         EXPECT_EQ(FakeNamesIn("dst"), (std::vector<std::string>{"a", "c", "sub"})) << name;
       }},
      {"marker on the source makes the pair one-way and is never printed",
       [] {
         FakeAddFile("src/a", "a", kStamp);
         // "c" is missing from the source, so a second pass run by mistake would copy it there and
         // fail the check below.
         FakeAddFile("dst/c", "c", kStamp);
       },
       "!src", "dst", nullptr, std::string(kReadingBoth) + kFirstPass + "Adding file dst/a.\n",
       [](const char* name) { EXPECT_FALSE(FakeIsFile("src/c")) << name; }},
      {"marker on the destination is an ordinary character",
       [] {
         FakeAddFile("src/a", "a", kStamp);
         FakeAddFile("!dst/c", "c", kStamp);
         // A decoy: if the marker were stripped from the destination too, the pair would work on
         // "dst", which would then hold more than "wrong".
         FakeAddFile("dst/wrong", "w", kStamp);
       },
       "src", "!dst", nullptr,
       "\nReading primary directory. (src)\n"
       "Reading secondary directory. (!dst)\n"
       "Performing synchronisation first pass.\n"
       " (Tandrel directory !dst with src.)\n"
       "Adding file !dst/a.\n"
       "Performing synchronisation second pass.\n"
       " (Tandrel directory src with !dst.)\n"
       "Adding file src/c.\n",
       [](const char* name) {
         EXPECT_EQ(FakeNamesIn("dst"), (std::vector<std::string>{"wrong"})) << name;
       }},
      {"the root typed in full, which holds the destination",
       [] {
         // The source becomes the bare root once its marker is stripped, and the destination is
         // one of its entries. Only "r" is copied; "dst" is left out of the scan, or it would be
         // created inside itself.
         FakeAddFile("r", "r", kStamp);
         FakeAddDirectory("dst");
       },
       kPathSeparator == '/' ? "!/" : "!\\", "dst", nullptr,
       "\nReading primary directory. (/)\n"
       "Reading secondary directory. (dst)\n"
       "Performing synchronisation first pass.\n"
       " (Tandrel directory dst with /.)\n"
       "Adding file dst/r.\n",
       [](const char* name) { EXPECT_EQ(FakeContents("dst/r"), "r") << name; }},
      {"empty source is no error",
       [] {
         // An empty directory yields a null snapshot just as a failure does, and only the scan
         // status tells them apart. Both passes must therefore run with a null list on one side,
         // here and in the next case.
         FakeAddDirectory("src");
         FakeAddFile("dst/f", "x", kStamp);
       },
       "src", "dst", nullptr,
       std::string(kReadingBoth) + kFirstPass + kSecondPass + "Adding file src/f.\n",
       [](const char*) {}},
      {"empty destination is no error",
       [] {
         FakeAddFile("src/f", "x", kStamp);
         FakeAddDirectory("dst");
       },
       "src", "dst", nullptr,
       std::string(kReadingBoth) + kFirstPass + "Adding file dst/f.\n" + kSecondPass,
       [](const char*) {}},
      {"failed pair does not affect the next",
       [] {
         // Nothing is built under "missing", so the earlier pair fails on its source and leaves
         // "dst" for the pair under test.
         FakeAddFile("src/a", "a", kStamp);
         FakeAddDirectory("dst");
       },
       "!src", "dst", "missing", std::string(kReadingBoth) + kFirstPass + "Adding file dst/a.\n",
       [](const char*) {}},
  };
  for (const auto& c : cases) {
    Restart();
    c.build();
    // There is no Restart between the two pairs: the problem flag of the first must survive the
    // second, while its text is dropped so that only the second pair's lines are compared.
    if (c.earlierSource != nullptr) {
      ProcessPair(c.earlierSource, "dst");
      output_.clear();
    }
    ProcessPair(c.source, c.destination);
    EXPECT_EQ(output_, Native(c.expected)) << c.name;
    // Only the earlier failed pair, if any, has reported a problem.
    EXPECT_EQ(ProblemReported(), c.earlierSource != nullptr) << c.name;
    EXPECT_EQ(FakeLiveAllocations(), 0u) << c.name;
    EXPECT_EQ(FakeOpenSearches(), 0u) << c.name;
    c.check(c.name);
  }
}

// A tree never holds the other tree of its pair: neither is copied into itself, a level that
// an earlier run grew is left alone, and the pair settles on the second run.
TEST_F(PairDriverTest, TreeInsideTheOtherTreeOfItsPair) {
  // The column "inner" names the directory where a wrong copy would show. It is usually the inner
  // tree's root, but in the three-level case it is a level that the run itself creates.
  static const struct {
    const char* name;
    void (*build)();
    const char* source;
    const char* destination;
    std::string firstRun;
    std::vector<std::string> outerNames;  // what the outer tree "a" holds after the run
    const char* inner;
    std::vector<std::string> innerNames;
  } cases[] = {
      {"backup into a subfolder",
       [] {
         FakeAddFile("a/f", "f", kStamp);
         // The relative path is "backup", so the scan of "a" skips that entry and no
         // "a/backup/backup" appears. The second pass adds nothing, because the snapshot of the
         // inner tree was taken while it was still empty.
         FakeAddDirectory("a/backup");
       },
       "a",
       "a/backup",
       "\nReading primary directory. (a)\nReading secondary directory. (a/backup)\n"
       "Performing synchronisation first pass.\n (Tandrel directory a/backup with a.)\n"
       "Adding file a/backup/f.\n"
       "Performing synchronisation second pass.\n (Tandrel directory a with a/backup.)\n",
       {"backup", "f"},
       "a/backup",
       {"f"}},
      {"subfolder synchronised with its parent",
       [] {
         // The source is the inner tree here, so the search for nesting succeeds only with its
         // arguments swapped. The second pass copies "f" but not "g", which reached "a" after its
         // snapshot was taken.
         FakeAddFile("a/f", "f", kStamp);
         FakeAddFile("a/sub/g", "g", kStamp);
       },
       "a/sub",
       "a",
       "\nReading primary directory. (a/sub)\nReading secondary directory. (a)\n"
       "Performing synchronisation first pass.\n (Tandrel directory a with a/sub.)\n"
       "Adding file a/g.\n"
       "Performing synchronisation second pass.\n (Tandrel directory a/sub with a.)\n"
       "Adding file a/sub/f.\n",
       {"f", "g", "sub"},
       "a/sub",
       {"f", "g"}},
      // A grown level in another case maps onto the inner root too where names ignore case;
      // where they do not, it is a directory of its own and is synchronised like any other.
      {"level grown by an earlier run is left alone",
       [] {
         FakeAddFile("a/f", "f", kStamp);
         FakeAddFile("a/backup/f", "f", kStamp);
         // This level has the same relative path inside the inner tree as the inner root has
         // inside the outer one. Were it scanned, the second pass would compare "a/backup/backup"
         // with "a/backup" itself.
         FakeAddFile("a/backup/backup/f", "f", kStamp);
         FakeAddFile("a/backup/BACKUP/g", "g", kStamp);
       },
       "a",
       "a/backup",
       std::string(
           "\nReading primary directory. (a)\nReading secondary directory. (a/backup)\n"
           "Performing synchronisation first pass.\n (Tandrel directory a/backup with a.)\n"
           "Performing synchronisation second pass.\n (Tandrel directory a with a/backup.)\n") +
           (kNamesIgnoreCase ? "" : "Creating directory a/BACKUP.\nAdding file a/BACKUP/g.\n"),
       kNamesIgnoreCase ? std::vector<std::string>{"backup", "f"}
                        : std::vector<std::string>{"BACKUP", "backup", "f"},
       "a/backup",
       {"BACKUP", "backup", "f"}},
      {"three levels deep",
       [] {
         FakeAddFile("a/f", "f", kStamp);
         FakeAddFile("a/x/y/g", "g", kStamp);
         // The relative path is "x/y/backup", so "x" and "x/y" are still copied and only the last
         // level is left out. The copied "x/y" must hold "g" alone; a "backup" in it would be the
         // start of a copy into itself.
         FakeAddDirectory("a/x/y/backup");
       },
       "!a",
       "a/x/y/backup",
       "\nReading primary directory. (a)\nReading secondary directory. (a/x/y/backup)\n"
       "Performing synchronisation first pass.\n (Tandrel directory a/x/y/backup with a.)\n"
       "Adding file a/x/y/backup/f.\n"
       "Creating directory a/x/y/backup/x.\n"
       "Creating directory a/x/y/backup/x/y.\n"
       "Adding file a/x/y/backup/x/y/g.\n",
       {"f", "x"},
       "a/x/y/backup/x/y",
       {"g"}},
      {"same directory twice",
       [] { FakeAddFile("a/f", "f", kStamp); },
       "a",
       "./a/",
       "\nReading primary directory. (a)\nReading secondary directory. (./a/)\n"
       "Performing synchronisation first pass.\n (Tandrel directory ./a/ with a.)\n"
       "Performing synchronisation second pass.\n (Tandrel directory a with ./a/.)\n",
       {"f"},
       "a",
       {"f"}},
  };
  for (const auto& c : cases) {
    Restart();
    c.build();
    // The converted paths are kept in named strings because ProcessPair receives only pointers to
    // their characters.
    const std::string source = Native(c.source);
    const std::string destination = Native(c.destination);
    ProcessPair(source.c_str(), destination.c_str());
    EXPECT_EQ(output_, Native(c.firstRun)) << c.name;
    EXPECT_FALSE(ProblemReported()) << c.name;
    EXPECT_EQ(FakeNamesIn("a"), c.outerNames) << c.name;
    EXPECT_EQ(FakeNamesIn(c.inner), c.innerNames) << c.name;
    EXPECT_EQ(FakeLiveAllocations(), 0u) << c.name;
    // The second run finds nothing to do.
    output_.clear();
    // The repeat runs on the trees the first run left. It looks for the verbs of change instead of
    // comparing full text, so one check serves the cases with any header lines.
    ProcessPair(source.c_str(), destination.c_str());
    EXPECT_EQ(output_.find("Creating"), std::string::npos) << c.name << ": " << output_;
    EXPECT_EQ(output_.find("Adding"), std::string::npos) << c.name << ": " << output_;
    EXPECT_EQ(output_.find("Updating"), std::string::npos) << c.name << ": " << output_;
  }
}

// A tree bound inside the other (or inside itself) is not copied into itself: three runs
// make the same trees as one, and the later runs find nothing to do.
TEST_F(PairDriverTest, TreeBoundInsideItsPairIsNotCopiedIntoItself) {
  // A bound directory shows up at a second path, so the names given for the pair do not reveal
  // that one tree holds the other. In the last case neither root contains the other, so the pair
  // has no path to leave out and the loop must be stopped by the scan.
  static const struct {
    const char* name;
    const char* directory;
    const char* boundAt;
    std::vector<std::string> sourceNames;
    std::vector<std::string> destinationNames;
  } cases[] = {
      {"destination inside the source", "dst", "src/mirror", {"d", "f", "mirror"}, {"d", "f"}},
      {"source inside the destination", "src", "dst/mirror", {"d", "f"}, {"d", "f", "mirror"}},
      {"source inside itself", "src", "src/d/loop", {"d", "f"}, {"d", "f"}},
  };
  for (const auto& c : cases) {
    Restart();
    FakeAddFile("src/f", "x", kStamp);
    FakeAddDirectory("src/d");
    FakeAddDirectory("dst");
    FakeBindDirectory(c.directory, c.boundAt);
    // A tree copied into itself can grow by one level per run, so one run might look right. From
    // the second run on, only the headers may be printed.
    for (int run = 1; run <= 3; ++run) {
      output_.clear();
      ProcessPair("src", "dst");
      EXPECT_EQ(output_, Native(std::string(kReadingBoth) + kFirstPass +
                                (run == 1 ? "Creating directory dst/d.\nAdding file dst/f.\n" : "") +
                                kSecondPass))
          << c.name << ", run " << run;
      EXPECT_FALSE(ProblemReported()) << c.name;
      EXPECT_EQ(FakeNamesIn("dst"), c.destinationNames) << c.name << ", run " << run;
      EXPECT_EQ(FakeNamesIn("src"), c.sourceNames) << c.name << ", run " << run;
      // In the source, "d" is empty or holds only the loop back to "src", so anything found in its
      // copy came from following that loop.
      EXPECT_TRUE(FakeNamesIn("dst/d").empty()) << c.name << ", run " << run;
      EXPECT_EQ(FakeLiveAllocations(), 0u) << c.name;
    }
  }
}

// Every change of a pair is put on the device before the pair ends, once, after both passes;
// a pair that changes nothing flushes nothing. Where that flush fails, the line of the last
// change the pair made says so, last, and the run ends in failure; what was copied stays.
TEST_F(PairDriverTest, ChangesArePutOnTheDeviceBeforeThePairEnds) {
  // The list has one number per flush, so its length shows how often the pair flushed. A pair in
  // step gives {0}: one flush that found nothing waiting.
  static const struct {
    const char* name;
    void (*build)();
    const char* source;
    bool flushFails;
    std::vector<std::size_t> flushes;  // the changes each flush found unflushed
    std::string lines;                 // after the reading lines
  } cases[] = {
      {"two-way pair is flushed once, after its second pass",
       [] {
         FakeAddFile("src/a", "a", kStamp);
         FakeAddFile("src/d/b", "b", kStamp);
         FakeAddFile("dst/c", "c", kStamp);
       },
       "src",
       false,
       {4},
       std::string(kFirstPass) +
           "Adding file dst/a.\nCreating directory dst/d.\nAdding file dst/d/b.\n" + kSecondPass +
           "Adding file src/c.\n"},
      {"pair in step flushes nothing",
       [] {
         FakeAddFile("src/a", "a", kStamp);
         FakeAddFile("dst/a", "a", kStamp);
       },
       "src",
       false,
       {0},
       std::string(kFirstPass) + kSecondPass},
      {"failed flush after an add names the last file added",
       [] {
         FakeAddFile("src/a", "a", kStamp);
         FakeAddFile("src/b", "b", kStamp);
       },
       "!src",
       true,
       {2},
       std::string(kFirstPass) +
           "Adding file dst/a.\nAdding file dst/b.\nCould not add file dst/b!\n"},
      {"failed flush after an update in the second pass",
       [] {
         FakeAddFile("src/a", "a", kStamp);
         // The stamps differ by one in their second part, with the destination's later. The first
         // pass therefore leaves "u" alone and the second replaces the source's copy. Together
         // with the added "a" that makes two changes, but the failure line names only the last.
         FakeAddFile("src/u", "old", {0x5000, 0x5021});
         FakeAddFile("dst/u", "new", {0x5000, 0x5022});
       },
       "src",
       true,
       {2},
       std::string(kFirstPass) + "Adding file dst/a.\n" + kSecondPass +
           "Updating file src/u.\nCould not update file src/u with file dst/u\n"},
      {"failed flush after a directory made last",
       [] {
         FakeAddFile("src/a", "a", kStamp);
         // The directory is the last of two changes, so the failed flush is reported in the words
         // for directories, not in those for files.
         FakeAddDirectory("src/e");
       },
       "!src",
       true,
       {2},
       std::string(kFirstPass) +
           "Adding file dst/a.\nCreating directory dst/e.\nCould not make directory dst/e.\n"},
      {"failed flush after a change that failed itself adds no line",
       [] {
         FakeAddFile("src/a", "a", kStamp);
         // The add fails before it counts as a change, so the flush finds 0 and has no last change
         // to name. The problem flag is set by the add's own line.
         FakeFailCommit("dst/a");
       },
       "!src",
       true,
       {0},
       std::string(kFirstPass) + "Adding file dst/a.\nCould not add file dst/a!\n"},
  };
  for (const auto& c : cases) {
    Restart();
    // The destination exists before the case builds its files, because some cases put nothing in
    // it and it would otherwise be reported as missing.
    FakeAddDirectory("dst");
    c.build();
    if (c.flushFails) {
      FakeFailFlushChanges();
    }
    ProcessPair(c.source, "dst");
    EXPECT_EQ(output_, Native(kReadingBoth + c.lines)) << c.name;
    EXPECT_EQ(FakeFlushes(), c.flushes) << c.name;
    // The rows with a failing flush are also the only ones with a problem line, so one column
    // serves both checks.
    EXPECT_EQ(ProblemReported(), c.flushFails) << c.name;
    if (!c.flushFails) {
      EXPECT_EQ(FakeUnflushedChanges(), 0u) << c.name;
    }
    EXPECT_EQ(FakeLiveAllocations(), 0u) << c.name;
  }
  // The next pair names only its own changes.
  Restart();
  FakeAddFile("src/a", "a", kStamp);
  FakeAddDirectory("dst");
  ProcessPair("!src", "dst");
  FakeAddFile("other/b", "b", kStamp);
  // Armed only after the first pair has ended, so the failure hits the second pair's flush. The
  // tree "src" was the source before and is the destination now.
  FakeFailFlushChanges();
  output_.clear();
  ProcessPair("!other", "src");
  EXPECT_EQ(output_, Native("\nReading primary directory. (other)\n"
                            "Reading secondary directory. (src)\n"
                            "Performing synchronisation first pass.\n"
                            " (Tandrel directory src with other.)\n"
                            "Adding file src/b.\nCould not add file src/b!\n"));
  // Each flush found just the one file its own pair added; a change carried over from the first
  // pair would make the second number 2.
  EXPECT_EQ(FakeFlushes(), (std::vector<std::size_t>{1, 1}));
}

}  // namespace
