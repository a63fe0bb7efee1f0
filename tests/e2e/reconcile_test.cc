// The reconcile pass on real trees: every kind of entry pair, the newer rule, the order of
// the lines, and what a second run does.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

// 2001-09-10 00:00:00 UTC, and the last even second of the day before.
constexpr std::int64_t kMidnight = 1000080000;
// Two seconds apart, yet the date goes up while the time of day falls from 23:59:58 to 00:00:00. A
// comparison that looked at the time of day before the date would take the older file for the
// newer.
constexpr std::int64_t kBeforeMidnight = kMidnight - 2;
// 2002-01-01 00:00:00 UTC.
constexpr std::int64_t kNewYear = 1009843200;
// 1975-06-01 and 2200-01-01, outside what a stamp can hold.
constexpr std::int64_t k1975 = 170812800;
// A packed stamp keeps the year as an offset from 1980 in seven bits, so 1980 to 2107 is its whole
// range and both of these have to be clamped.
constexpr std::int64_t k2200 = 7258118400;

using E2eReconcileTest = EndToEndTest;

// Each row lays out a small tree, runs the program once in both directions and checks three
// things: the exact lines of the two passes, the exit status and the whole tree afterwards. The
// expected tree is the one from before the run plus the row's copies, so an entry that a row does
// not list as a copy must come through unchanged.
TEST_F(E2eReconcileTest, EveryKindOfEntryPair) {
  static const struct {
    const char* name;
    // Set on rows that need FIFOs, links, a read-only mode or names that differ only in case.
    bool posixOnly;
    std::vector<Entry> tree;  // below "src", "dst" and "outside"
    // Lines of the pass from src to dst, in order. An action is announced before it is tried, so a
    // failing row expects the announcement and then the failure. Where a directory cannot be made,
    // nothing is expected for the files below it.
    std::string firstPass;
    // Lines of the pass back from dst to src, which already sees what the first pass copied. A
    // clash between a file and a directory is therefore expected here again, with the two paths
    // swapped.
    std::string secondPass;
    // 1 as soon as an entry could not be made, added or updated, or clashes in kind; 0 otherwise,
    // also when there was nothing to do.
    int status;
    // Paths that end up as a copy of another path of the tree as it was: {copy, original}.
    std::vector<std::pair<std::string, std::string>> copies;
  } cases[] = {
      {"directory missing on the target, with contents",
       false,
       {{"src/d", 'd', ""}, {"src/d/f", 'f', "in d"}, {"src/d/e", 'd', ""}},
       Creating("dst/d") + Creating("dst/d/e") + Adding("dst/d/f"),
       "",
       0,
       {{"dst/d", "src/d"}, {"dst/d/e", "src/d/e"}, {"dst/d/f", "src/d/f"}}},
      {"empty directory missing on the target",
       false,
       {{"dst/e", 'd', ""}},
       "",
       Creating("src/e"),
       0,
       {{"src/e", "dst/e"}}},
      {"directory that cannot be made: a FIFO holds its name",
       true,
       {{"src/d", 'd', ""}, {"src/d/f", 'f', "in d"}, {"dst/d", 'p', ""}},
       Creating("dst/d") + CouldNotMake("dst/d"),
       "",
       1,
       {}},
      {"directory that cannot be made: a link to a directory outside holds its name",
       true,
       {{"src/d", 'd', ""}, {"src/d/f", 'f', "in d"}, {"dst/d", 'l', "../outside"}},
       Creating("dst/d") + CouldNotMake("dst/d"),
       "",
       1,
       {}},
      {"file missing on the target",
       false,
       {{"src/f", 'f', "contents"}},
       Adding("dst/f"),
       "",
       0,
       {{"dst/f", "src/f"}}},
      {"file that cannot be added: a link to a file outside holds its name",
       true,
       {{"src/f", 'f', "new"}, {"dst/f", 'l', "../outside/victim"}},
       Adding("dst/f") + CouldNotAdd("dst/f"),
       "",
       1,
       {}},
      {"file that cannot be added: a dangling link holds its name",
       true,
       {{"src/f", 'f', "new"}, {"dst/f", 'l', "../outside/nothing"}},
       Adding("dst/f") + CouldNotAdd("dst/f"),
       "",
       1,
       {}},
      {"file that cannot be added: a FIFO holds its name",
       true,
       {{"src/f", 'f', "new"}, {"dst/f", 'p', ""}},
       Adding("dst/f") + CouldNotAdd("dst/f"),
       "",
       1,
       {}},
      {"directory against a file",
       false,
       {{"src/x", 'd', ""}, {"src/x/f", 'f', "f"}, {"dst/x", 'f', "file"}},
       Clash("src/x", "dst/x"),
       Clash("dst/x", "src/x"),
       1,
       {}},
      {"file against a directory",
       false,
       {{"src/x", 'f', "file"}, {"dst/x", 'd', ""}, {"dst/x/f", 'f', "f"}},
       Clash("src/x", "dst/x"),
       Clash("dst/x", "src/x"),
       1,
       {}},
      {"directory on both sides",
       false,
       {{"src/d", 'd', ""}, {"src/d/s", 'f', "s"}, {"dst/d", 'd', ""}, {"dst/d/t", 'f', "t"}},
       Adding("dst/d/s"),
       Adding("src/d/t"),
       0,
       {{"dst/d/s", "src/d/s"}, {"src/d/t", "dst/d/t"}}},
      {"newer file in the source",
       false,
       {{"src/f", 'f', "new", kBaseTime + 2}, {"dst/f", 'f', "old and longer"}},
       Updating("dst/f"),
       "",
       0,
       {{"dst/f", "src/f"}}},
      {"newer file in the destination",
       false,
       {{"src/f", 'f', "old and longer"}, {"dst/f", 'f', "new", kBaseTime + 2}},
       "",
       Updating("src/f"),
       0,
       {{"src/f", "dst/f"}}},
      {"newer file over a read-only target",
       true,
       {{"src/f", 'f', "new", kBaseTime + 2}, {"dst/f", 'f', "old", kBaseTime, 0444}},
       Updating("dst/f") + CouldNotUpdate("dst/f", "src/f"),
       "",
       1,
       {}},
      {"equal stamps, different contents",
       false,
       {{"src/f", 'f', "one"}, {"dst/f", 'f', "three"}},
       "",
       "",
       0,
       {}},
      {"names that differ only in case, equal stamps",
       true,
       {{"src/README", 'f', "one"}, {"dst/readme", 'f', "two"}},
       "",
       "",
       0,
       {}},
      {"names that differ only in case, newer source: the target keeps its spelling",
       true,
       {{"src/README", 'f', "new", kBaseTime + 2}, {"dst/readme", 'f', "old"}},
       Updating("dst/readme"),
       "",
       0,
       {{"dst/readme", "src/README"}}},
  };
  for (const auto& c : cases) {
    if (c.posixOnly && UnderRunner()) {
      continue;
    }
    // The frame has to exist before the row's own entries are laid inside it. The victim file is
    // what some rows' links point at: a program that wrote through such a link would change it,
    // and the comparison of the trees would show that.
    Make({{"src", 'd', ""},
          {"dst", 'd', ""},
          {"outside", 'd', ""},
          {"outside/victim", 'f', "keep me"}});
    Make(c.tree);
    const Tree before = Snapshot();
    Tree expected = before;
    // Originals are read from the tree as it was, not from the one being built, so the order of
    // the pairs does not matter. The assignment adds a missing path or replaces an existing one,
    // while at() throws if a row names an original that is not there.
    for (const auto& copy : c.copies) {
      expected[copy.first] = before.at(copy.second);
    }
    ExpectRun(Run({"src", "dst"}), CommandRun(TwoWayPair("src", "dst", c.firstPass, c.secondPass)),
              c.status, c.name);
    // Compares the full trees, so a stray extra entry fails the row just as a missing copy does.
    EXPECT_EQ(Snapshot(), expected) << c.name;
    // The next row reuses the same three names and must not find anything left from this one.
    Remove("src");
    Remove("dst");
    Remove("outside");
  }
}

// Times are compared as packed stamps, in steps of two seconds. One second apart within a step
// counts as equal, while +3 against +1 becomes +2 against +0 and is an update. Times outside the
// range clamp to the same end, so even a whole day between two files of 1975 leads to no copy.
TEST_F(E2eReconcileTest, NewerRuleAtItsEdges) {
  // With kNone both expected passes stay empty and the tree must stay as it was, odd seconds
  // included: comparing files does not rewrite their stamps.
  enum Outcome { kNone, kDestinationUpdated, kSourceUpdated };
  static const struct {
    const char* name;
    std::int64_t sourceTime;
    std::int64_t destinationTime;
    Outcome outcome;
  } cases[] = {
      {"equal stamps", kBaseTime, kBaseTime, kNone},
      {"one second apart within one even second", kBaseTime + 1, kBaseTime, kNone},
      {"source two seconds later", kBaseTime + 2, kBaseTime, kDestinationUpdated},
      {"source two seconds later, odd seconds", kBaseTime + 3, kBaseTime + 1, kDestinationUpdated},
      {"destination two seconds later", kBaseTime, kBaseTime + 2, kSourceUpdated},
      {"later date, earlier time of day", kMidnight, kBeforeMidnight, kDestinationUpdated},
      {"earlier date, later time of day", kBeforeMidnight, kMidnight, kSourceUpdated},
      {"later year, earlier month and day", kNewYear, kNewYear - 2, kDestinationUpdated},
      {"both before 1980", k1975 + 86400, k1975, kNone},
      {"both after 2107", k2200 + 86400, k2200, kNone},
  };
  for (const auto& c : cases) {
    Make({{"src", 'd', ""},
          {"dst", 'd', ""},
          {"src/f", 'f', "source version", c.sourceTime},
          {"dst/f", 'f', "destination", c.destinationTime}});
    const Tree before = Snapshot();
    Tree expected = before;
    std::string firstPass;
    std::string secondPass;
    if (c.outcome == kDestinationUpdated) {
      firstPass = Updating("dst/f");
      expected["dst/f"] = before.at("src/f");
      // The copy gets the floored time, not the exact one: integer division turns kBaseTime + 3
      // into kBaseTime + 2. No clamping is needed here, because the rows with times out of range
      // expect no update.
      expected["dst/f"].mtime = c.sourceTime / 2 * 2;
    } else if (c.outcome == kSourceUpdated) {
      secondPass = Updating("src/f");
      expected["src/f"] = before.at("dst/f");
      expected["src/f"].mtime = c.destinationTime / 2 * 2;
    }
    ExpectRun(Run({"src", "dst"}), CommandRun(TwoWayPair("src", "dst", firstPass, secondPass)), 0,
              c.name);
    EXPECT_EQ(Snapshot(), expected) << c.name;
    Remove("src");
    Remove("dst");
  }
}

// Names sort by byte value: digits, capitals, underscore, then small letters, so "10" precedes "9"
// and "Z9" precedes "_x". Sorting happens per directory, not on full paths: '.' is lower than '/',
// so full paths would put "a.b" before "a/x", but here the contents of "a" come first.
TEST_F(E2eReconcileTest, LinesFollowTheWalkDepthFirstInByteOrder) {
  Make({{"src", 'd', ""},
        {"dst", 'd', ""},
        {"src/b.txt", 'f', "1"},
        {"src/a", 'd', ""},
        {"src/a/y", 'd', ""},
        {"src/a/y/z", 'f', "2"},
        {"src/a/x", 'f', "3"},
        {"src/a.b", 'f', "4"},
        {"src/_x", 'f', "5"},
        {"src/Z9", 'd', ""},
        {"src/B", 'f', "6"},
        {"src/9", 'f', "7"},
        {"src/10", 'f', "8"},
        {"src/c", 'd', ""},
        {"dst/m", 'd', ""},
        {"dst/m/n", 'f', "9"},
        {"dst/N", 'f', "10"}});
  // The second pass names just what src lacked at the start. The files copied by the first pass
  // now have equal stamps on both sides and give no line.
  ExpectRun(
      Run({"src", "dst"}),
      CommandRun(TwoWayPair("src", "dst",
                            Adding("dst/10") + Adding("dst/9") + Adding("dst/B") +
                                Creating("dst/Z9") + Adding("dst/_x") + Creating("dst/a") +
                                Adding("dst/a/x") + Creating("dst/a/y") + Adding("dst/a/y/z") +
                                Adding("dst/a.b") + Adding("dst/b.txt") + Creating("dst/c"),
                            Adding("src/N") + Creating("src/m") + Adding("src/m/n"))),
      0);
}

// The tree mixes an odd second, a time before 1980, one after 2107, an update and entries missing
// on either side. Copies carry floored or clamped stamps while their originals keep the exact
// times, so the second run has to treat those unequal times as equal or it would copy for ever.
TEST_F(E2eReconcileTest, SecondRunChangesNothing) {
  Make({{"src", 'd', ""},
        {"dst", 'd', ""},
        {"src/only", 'f', "s", kBaseTime + 1},
        {"src/d", 'd', ""},
        {"src/d/deeper", 'd', ""},
        {"src/d/deeper/f", 'f', "deep", k1975},
        {"src/both", 'f', "newer here", kBaseTime + 6},
        {"dst/both", 'f', "older here"},
        {"dst/d", 'd', ""},
        {"dst/d/g", 'f', "g", k2200},
        {"dst/e", 'd', ""}});
  RunResult first = Run({"src", "dst"});
  EXPECT_EQ(first.exitStatus, 0) << first.out;
  // Taken between the runs, so the check is that the second run leaves this state alone, whatever
  // the first one did to reach it.
  const Tree synchronised = Snapshot();
  ExpectRun(Run({"src", "dst"}), CommandRun(TwoWayPair("src", "dst", "", "")), 0);
  EXPECT_EQ(Snapshot(), synchronised);
}

// The stamps are crossed so that wrong pairing shows. Matched without regard to case, src/A could
// meet dst/a, both at kBaseTime + 4, and src/a could meet dst/A, both at kBaseTime, and nothing
// would be updated. Matched exactly, each pair has a newer side, one in each direction.
TEST_F(E2eReconcileTest, ExactCaseTwinsAreEachComparedWithTheirOwn) {
  TANDREL_POSIX_ONLY("names that differ only in case");
  Make({{"src", 'd', ""},
        {"dst", 'd', ""},
        {"src/A", 'f', "source A", kBaseTime + 4},
        {"src/a", 'f', "source a"},
        {"dst/A", 'f', "destination A"},
        {"dst/a", 'f', "destination a", kBaseTime + 4}});
  const Tree before = Snapshot();
  Tree expected = before;
  expected["dst/A"] = before.at("src/A");
  expected["src/a"] = before.at("dst/a");
  ExpectRun(Run({"src", "dst"}),
            CommandRun(TwoWayPair("src", "dst", Updating("dst/A"), Updating("src/a"))), 0);
  EXPECT_EQ(Snapshot(), expected);
}

// Unlike the tables above, all rows share one tree and one run. The row's name is also the file's
// name and its contents, so names must be unique and valid as file names, and a mixed-up copy
// shows in the contents.
TEST_F(E2eReconcileTest, CopyCarriesTheStampFlooredAndClamped) {
  static const struct {
    const char* name;
    std::int64_t sourceTime;
    std::int64_t copyTime;
  } cases[] = {
      {"even", kBaseTime, kBaseTime},
      {"odd", kBaseTime + 1, kBaseTime},
      {"odd, a day later", kBaseTime + kDay + 3, kBaseTime + kDay + 2},
      {"before 1980", k1975, kEarliestStamp},
      {"first instant", kEarliestStamp, kEarliestStamp},
      {"last instant", kLatestStamp, kLatestStamp},
      {"one second after the last", kLatestStamp + 1, kLatestStamp},
      {"after 2107", k2200, kLatestStamp},
  };
  Make({{"src", 'd', ""}, {"dst", 'd', ""}});
  std::set<std::string> names;  // the lines come in byte order of the names
  for (const auto& c : cases) {
    MakeFile(std::string("src/") + c.name, c.name, c.sourceTime);
    names.insert(c.name);
  }
  std::string adds;
  for (const std::string& name : names) {
    adds += Adding("dst/" + name);
  }
  ExpectRun(Run({"!src", "dst"}), CommandRun(OneWayPair("src", "dst", adds)), 0);
  const Tree after = Snapshot();
  for (const auto& c : cases) {
    const std::string path = std::string("dst/") + c.name;
    // Stops the test here when the copy is missing, since at() below would throw.
    ASSERT_EQ(after.count(path), 1u) << c.name;
    EXPECT_EQ(after.at(path).mtime, c.copyTime) << c.name;
    EXPECT_EQ(after.at(path).contents, c.name) << c.name;
  }
}

TEST_F(E2eReconcileTest, CopiesAreByteForByte) {
  // Lengths around the copier's block of 36,864 bytes, and bytes that a text-mode copy would
  // change.
  static const struct {
    const char* name;
    std::size_t length;
  } cases[] = {
      {"empty", 0},
      {"one byte", 1},
      {"a block less one", 36863},
      {"one block", 36864},
      {"a block and one", 36865},
      {"three blocks", 3 * 36864},
      {"a mebibyte and three", 1048579},
  };
  Make({{"src", 'd', ""}, {"dst", 'd', ""}});
  std::set<std::string> names;  // the lines come in byte order of the names
  for (const auto& c : cases) {
    std::string contents;
    for (std::size_t i = 0; i < c.length; ++i) {
      static const char kBytes[] = {'\r', '\n', 0x1A, 0, 'x', '\xFF', '\n', '\r'};
      // The index steps back by one modulo 8 and pauses at every fifth byte: 0, 7, 6, 5, 4, 4, 3.
      // The pattern repeats after 40 bytes, which does not divide the block of 36,864, so the
      // three blocks begin with different bytes and a repeated or swapped block is noticed.
      contents.push_back(kBytes[(i * 7 + i / 5) % sizeof(kBytes)]);
    }
    MakeFile(std::string("src/") + c.name, contents, kBaseTime + 2);
    names.insert(c.name);
  }
  std::string adds;
  for (const std::string& name : names) {
    adds += Adding("dst/" + name);
  }
  ExpectRun(Run({"!src", "dst"}), CommandRun(OneWayPair("src", "dst", adds)), 0);
  const Tree after = Snapshot();
  for (const auto& c : cases) {
    const std::string name = c.name;
    ASSERT_EQ(after.count("dst/" + name), 1u) << c.name;
    // Compares the whole entries, stamp included. That works because the sources were given an
    // even time, which the copy can hold exactly.
    EXPECT_EQ(after.at("dst/" + name), after.at("src/" + name)) << c.name;
  }
}

// Links and FIFOs are passed over in both directions without a line and without a failed status,
// including the pipe that exists on both sides and the link that only dst has. A FIFO or link
// makes a run fail when it holds a name that a regular file or directory needs, as in the first
// table.
TEST_F(E2eReconcileTest, LinksAndFifosInTheSourceAreLeftOut) {
  TANDREL_POSIX_ONLY("symbolic links and FIFOs");
  Make({{"src", 'd', ""},
        {"dst", 'd', ""},
        {"outside", 'd', ""},
        {"outside/secret", 'f', "not to be copied"},
        {"src/f", 'f', "plain"},
        {"src/pipe", 'p', ""},
        {"src/to-file", 'l', "../outside/secret"},
        {"src/to-dir", 'l', "../outside"},
        {"src/dangling", 'l', "nowhere"},
        {"dst/pipe", 'p', ""},
        {"dst/back", 'l', "../outside"}});
  const Tree before = Snapshot();
  Tree expected = before;
  expected["dst/f"] = before.at("src/f");
  ExpectRun(Run({"src", "dst"}), CommandRun(TwoWayPair("src", "dst", Adding("dst/f"), "")), 0);
  EXPECT_EQ(Snapshot(), expected);
}

}  // namespace
}  // namespace e2e
