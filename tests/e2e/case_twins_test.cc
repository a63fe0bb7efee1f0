// Names that differ only in case on a file system that tells them apart: each target entry
// answers to one source entry at most, so no two files are ever copied over one another, and
// a second run finds nothing to do.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

// The contents of every file below `side` of `tree`.
std::multiset<std::string> ContentsBelow(const Tree& tree, const std::string& side) {
  std::multiset<std::string> contents;
  for (const auto& entry : tree) {
    if (entry.first.compare(0, side.size() + 1, side + "/") == 0 && entry.second.type == 'f') {
      contents.insert(entry.second.contents);
    }
  }
  return contents;
}

// `tree` with forty more files, alike on both sides, around its names: a directory large
// enough for the lookup's index.
std::vector<Entry> AmongMany(std::vector<Entry> tree) {
  for (int i = 0; i < 40; ++i) {
    const std::string name = (i % 2 == 0 ? "M" : "m") + std::to_string(100 + i);
    tree.push_back({"src/" + name, 'f', "filler " + name});
    tree.push_back({"dst/" + name, 'f', "filler " + name});
  }
  return tree;
}

using E2eCaseTwinsTest = EndToEndTest;

TEST_F(E2eCaseTwinsTest, EachTargetEntryAnswersToOneSourceEntry) {
  TANDREL_POSIX_ONLY("names that differ only in case");
  static const struct {
    const char* name;
    std::vector<Entry> tree;  // below "src" and "dst"
    std::string firstPass;
    std::string secondPass;
    // Paths that end up as a copy of another path of the tree as it was: {copy, original}.
    std::vector<std::pair<std::string, std::string>> copies;
    // Files whose contents a strictly later file of the same name replaced.
    std::set<std::string> replaced;
  } cases[] = {
      {"exact twin on the target: compared with it, the other twin added back",
       {{"src/a", 'f', "source a", kBaseTime + 4 * kDay},
        {"dst/A", 'f', "destination A", kBaseTime + 9 * kDay},
        {"dst/a", 'f', "destination a", kBaseTime}},
       Updating("dst/a"),
       Adding("src/A"),
       {{"dst/a", "src/a"}, {"src/A", "dst/A"}},
       {"dst/a"}},
      {"two source twins, one target: the first in byte order is compared, the other added",
       {{"src/Ab", 'f', "source Ab", kBaseTime + 4},
        {"src/aB", 'f', "source aB", kBaseTime + 2},
        {"dst/AB", 'f', "destination AB", kBaseTime}},
       Updating("dst/AB") + Adding("dst/aB"),
       "",
       {{"dst/AB", "src/Ab"}, {"dst/aB", "src/aB"}},
       {"dst/AB"}},
      {"two source twins, one target, among many names",
       AmongMany({{"src/Ab", 'f', "source Ab", kBaseTime + 4},
                  {"src/aB", 'f', "source aB", kBaseTime + 2},
                  {"dst/AB", 'f', "destination AB", kBaseTime}}),
       Updating("dst/AB") + Adding("dst/aB"),
       "",
       {{"dst/AB", "src/Ab"}, {"dst/aB", "src/aB"}},
       {"dst/AB"}},
      {"exact twin on the target among many names",
       AmongMany({{"src/a", 'f', "source a", kBaseTime + 4 * kDay},
                  {"dst/A", 'f', "destination A", kBaseTime + 9 * kDay},
                  {"dst/a", 'f', "destination a", kBaseTime}}),
       Updating("dst/a"),
       Adding("src/A"),
       {{"dst/a", "src/a"}, {"src/A", "dst/A"}},
       {"dst/a"}},
      {"target's exact twin among the sources: the other source twin is added",
       {{"src/A", 'f', "source A", kBaseTime},
        {"src/a", 'f', "source a", kBaseTime},
        {"dst/a", 'f', "destination a", kBaseTime + 2}},
       Adding("dst/A"),
       Updating("src/a"),
       {{"dst/A", "src/A"}, {"src/a", "dst/a"}},
       {"src/a"}},
      {"directory twins: each source directory walks one target directory",
       {{"src/Dir", 'd', ""},
        {"src/Dir/f", 'f', "f"},
        {"dst/DIR", 'd', ""},
        {"dst/DIR/g", 'f', "g"},
        {"dst/dir", 'd', ""},
        {"dst/dir/h", 'f', "h"}},
       Adding("dst/DIR/f"),
       Adding("src/Dir/g") + Creating("src/dir") + Adding("src/dir/h"),
       {{"dst/DIR/f", "src/Dir/f"},
        {"src/Dir/g", "dst/DIR/g"},
        {"src/dir", "dst/dir"},
        {"src/dir/h", "dst/dir/h"}},
       {}},
  };
  for (const auto& c : cases) {
    Make({{"src", 'd', ""}, {"dst", 'd', ""}});
    Make(c.tree);
    const Tree before = Snapshot();
    Tree expected = before;
    for (const auto& copy : c.copies) {
      expected[copy.first] = before.at(copy.second);
    }
    ExpectRun(Run({"src", "dst"}), CommandRun(TwoWayPair("src", "dst", c.firstPass, c.secondPass)),
              0, std::string(c.name) + ", first run");
    EXPECT_EQ(Snapshot(), expected) << c.name;
    ExpectRun(Run({"src", "dst"}), CommandRun(TwoWayPair("src", "dst", "", "")), 0,
              std::string(c.name) + ", second run");
    const Tree after = Snapshot();
    EXPECT_EQ(after, expected) << c.name;
    // Every content but a replaced one is still present on both sides.
    const std::multiset<std::string> inSource = ContentsBelow(after, "src");
    const std::multiset<std::string> inDestination = ContentsBelow(after, "dst");
    for (const auto& entry : before) {
      if (entry.second.type != 'f' || c.replaced.count(entry.first) != 0) {
        continue;
      }
      EXPECT_EQ(inSource.count(entry.second.contents), 1u) << c.name << ": " << entry.first;
      EXPECT_EQ(inDestination.count(entry.second.contents), 1u) << c.name << ": " << entry.first;
    }
    Remove("src");
    Remove("dst");
  }
}

}  // namespace
}  // namespace e2e
