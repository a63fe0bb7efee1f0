#include "main/pair_driver.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"
#include "platform/file_system_fake.h"
#include "snapshot/scanner.h"

namespace {

constexpr FileStamp kStamp = {0x5000, 0x5021};

// Expected output written with '/' as the separator, in this platform's spelling.
std::string Native(std::string text) {
  for (char& c : text) {
    if (c == '/') {
      c = kPathSeparator;
    }
  }
  return text;
}

class PairDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeReset();
    SetScanStatus(ScanOk);
    output_.clear();
    CaptureConsole(&output_);
  }

  void TearDown() override { CaptureConsole(nullptr); }

  std::string output_;
};

// A source with a file and a subdirectory, and a destination with a file.
void BuildBothTrees() {
  FakeAddFile("src/f", "x", kStamp);
  FakeAddFile("src/d/g", "x", kStamp);
  FakeAddFile("dst/h", "x", kStamp);
}

// Makes the first allocation of the scan of `destination` fail, after the scan of `source`.
void FailFirstAllocationOfSecondScan(const char* source) {
  std::size_t before = FakeAllocationCalls();
  FreeDirectory(ReadDirectory(source, ScanRecurse | ScanDropDots));
  FakeFailAllocation(static_cast<int>(FakeAllocationCalls() - before + 1));
}

TEST_F(PairDriverTest, FailedScanIsReportedByItsStatusAndThePairAbandoned) {
  const std::string readingBoth =
      "\nReading primary directory. (src)\nReading secondary directory. (dst)\n";
  const std::string readingPrimary = "\nReading primary directory. (src)\n";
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
         FakeFailFindFirst("src", kDosAccessDenied);
       },
       false, "src", "An unknown error occurred - value 4.\nPlease refer to the programmer...\n"},
      {"destination unreadable deep down", "src",
       [] {
         BuildBothTrees();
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
         BuildBothTrees();
         FailFirstAllocationOfSecondScan("src");
       },
       true, "dst",
       "Not enough memory to perform synchronisation.\n (Couldn't allocate file list.)\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.build();
    ProcessPair(c.source, "dst");
    FakeFailAllocation(0);
    EXPECT_EQ(output_, (c.secondaryRead ? readingBoth : readingPrimary) +
                           "Error reading directory " + c.failedPath + ":\n" + c.report)
        << c.name;
    EXPECT_TRUE(ProblemReported()) << c.name;
    // The primary snapshot, if any, is released; nothing is made or copied.
    EXPECT_EQ(FakeLiveAllocations(), 0u) << c.name;
    EXPECT_EQ(FakeOpenSearches(), 0u) << c.name;
    EXPECT_TRUE(FakeMadeDirectories().empty()) << c.name;
    EXPECT_TRUE(FakeReplacedFiles().empty()) << c.name;
  }
}

TEST_F(PairDriverTest, TwoWayPairRunsBothPassesFromTheFirstSnapshots) {
  FakeAddFile("src/a", "a", kStamp);
  FakeAddFile("src/sub/b", "b", kStamp);
  FakeAddFile("dst/c", "c", kStamp);
  ProcessPair("src", "dst");
  // The second pass does not see what the first one added to dst.
  EXPECT_EQ(output_, Native("\nReading primary directory. (src)\n"
                            "Reading secondary directory. (dst)\n"
                            "Performing synchronisation first pass.\n"
                            " (Tandrel directory dst with src.)\n"
                            "Adding file dst/a.\n"
                            "Creating directory dst/sub.\n"
                            "Adding file dst/sub/b.\n"
                            "Performing synchronisation second pass.\n"
                            " (Tandrel directory src with dst.)\n"
                            "Adding file src/c.\n"));
  EXPECT_FALSE(ProblemReported());
  EXPECT_EQ(FakeLiveAllocations(), 0u);
  EXPECT_EQ(FakeNamesIn("src"), (std::vector<std::string>{"a", "c", "sub"}));
  EXPECT_EQ(FakeNamesIn("dst"), (std::vector<std::string>{"a", "c", "sub"}));
}

TEST_F(PairDriverTest, MarkerOnTheSourceMakesThePairOneWayAndIsNeverPrinted) {
  FakeAddFile("src/a", "a", kStamp);
  FakeAddFile("dst/c", "c", kStamp);
  ProcessPair("!src", "dst");
  EXPECT_EQ(output_, Native("\nReading primary directory. (src)\n"
                            "Reading secondary directory. (dst)\n"
                            "Performing synchronisation first pass.\n"
                            " (Tandrel directory dst with src.)\n"
                            "Adding file dst/a.\n"));
  EXPECT_FALSE(FakeIsFile("src/c"));
  EXPECT_EQ(FakeLiveAllocations(), 0u);
}

TEST_F(PairDriverTest, MarkerOnTheDestinationIsAnOrdinaryCharacter) {
  FakeAddFile("src/a", "a", kStamp);
  FakeAddFile("!dst/c", "c", kStamp);
  FakeAddFile("dst/wrong", "w", kStamp);
  ProcessPair("src", "!dst");
  EXPECT_EQ(output_, Native("\nReading primary directory. (src)\n"
                            "Reading secondary directory. (!dst)\n"
                            "Performing synchronisation first pass.\n"
                            " (Tandrel directory !dst with src.)\n"
                            "Adding file !dst/a.\n"
                            "Performing synchronisation second pass.\n"
                            " (Tandrel directory src with !dst.)\n"
                            "Adding file src/c.\n"));
}

TEST_F(PairDriverTest, MarkerAloneIsAOneWayPairFromTheRoot) {
  FakeAddFile("r", "r", kStamp);
  FakeAddDirectory("dst");
  ProcessPair("!", "dst");
  EXPECT_EQ(output_, Native("\nReading primary directory. ()\n"
                            "Reading secondary directory. (dst)\n"
                            "Performing synchronisation first pass.\n"
                            " (Tandrel directory dst with .)\n"
                            "Creating directory dst/dst.\n"
                            "Adding file dst/r.\n"));
  EXPECT_EQ(FakeContents("dst/r"), "r");
}

TEST_F(PairDriverTest, EmptyDirectoryOnEitherSideIsNoError) {
  static const struct {
    const char* name;
    bool sourceEmpty;
    const char* passes;
  } cases[] = {
      {"empty source", true,
       "Performing synchronisation first pass.\n (Tandrel directory dst with src.)\n"
       "Performing synchronisation second pass.\n (Tandrel directory src with dst.)\n"
       "Adding file src/f.\n"},
      {"empty destination", false,
       "Performing synchronisation first pass.\n (Tandrel directory dst with src.)\n"
       "Adding file dst/f.\n"
       "Performing synchronisation second pass.\n (Tandrel directory src with dst.)\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    FakeAddDirectory("src");
    FakeAddDirectory("dst");
    FakeAddFile(c.sourceEmpty ? "dst/f" : "src/f", "x", kStamp);
    ProcessPair("src", "dst");
    EXPECT_EQ(output_, Native(std::string("\nReading primary directory. (src)\n"
                                          "Reading secondary directory. (dst)\n") +
                              c.passes))
        << c.name;
    EXPECT_FALSE(ProblemReported()) << c.name;
    EXPECT_EQ(FakeLiveAllocations(), 0u) << c.name;
  }
}

TEST_F(PairDriverTest, FailedPairDoesNotAffectTheNext) {
  FakeAddFile("src/a", "a", kStamp);
  FakeAddDirectory("dst");
  ProcessPair("missing", "dst");
  output_.clear();
  ProcessPair("!src", "dst");
  EXPECT_EQ(output_, Native("\nReading primary directory. (src)\n"
                            "Reading secondary directory. (dst)\n"
                            "Performing synchronisation first pass.\n"
                            " (Tandrel directory dst with src.)\n"
                            "Adding file dst/a.\n"));
}

}  // namespace
