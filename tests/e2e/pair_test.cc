// One pair from the command line: reading both trees, the failure report when one cannot be
// read, and the one-way marker.
#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

// This line ends the report for a missing directory, a plain file given as a directory and an
// empty name alike. A directory that exists but may not be read ends with kUnknown4 instead.
constexpr char kNotFound[] = "Could not find target directory.\n";
constexpr char kUnknown4[] =
    "An unknown error occurred - value 4.\nPlease refer to the programmer...\n";

// The whole text expected when the source cannot be read. The secondary directory is not
// mentioned, because the source is read first and its failure ends the pair. The name is passed
// without the one-way marker: "!missing" on the command line is reported as "missing".
std::string PrimaryFails(const std::string& source, const char* why) {
  return "\nReading primary directory. (" + Native(source) + ")\nError reading directory " +
         Native(source) + ":\n" + why;
}

// By the time the destination fails the source has been read, so the text begins with the reading
// lines of both directories and only then gives the error.
std::string SecondaryFails(const std::string& source, const std::string& destination,
                           const char* why) {
  return ReadingLines(source, destination) + "Error reading directory " + Native(destination) +
         ":\n" + why;
}

using E2ePairTest = EndToEndTest;

// Each case ends with status 1 and an untouched tree. The comparison of trees shows, for instance,
// that a missing destination is not created and that "dir/a" is copied nowhere.
TEST_F(E2ePairTest, TreeThatCannotBeFoundAbandonsThePair) {
  MakeDir("dir");
  MakeFile("dir/a", "alpha");
  MakeFile("file", "not a directory");
  static const struct {
    const char* name;
    std::string source;
    std::string destination;
    std::string expected;
  } cases[] = {
      {"missing source", "missing", "dir", PrimaryFails("missing", kNotFound)},
      {"missing destination", "dir", "missing", SecondaryFails("dir", "missing", kNotFound)},
      {"source is a file", "file", "dir", PrimaryFails("file", kNotFound)},
      {"destination is a file", "dir", "file", SecondaryFails("dir", "file", kNotFound)},
      {"path through a file", Native("file/sub"), "dir", PrimaryFails("file/sub", kNotFound)},
      {"one-way, missing source", "!missing", "dir", PrimaryFails("missing", kNotFound)},
  };
  // One snapshot serves the whole table because no case may change anything, so a case that did
  // would make the later ones fail too.
  const Tree before = Snapshot();
  for (const auto& c : cases) {
    ExpectRun(Run({c.source, c.destination}), CommandRun(c.expected), 1, c.name);
    EXPECT_EQ(Snapshot(), before) << c.name;
  }
}

// An empty name, as an unset variable gives, is a directory that cannot be found, never the
// root: nothing is read or written.
TEST_F(E2ePairTest, EmptyNameIsNoDirectory) {
  MakeDir("src");
  MakeFile("src/a", "alpha");
  MakeDir("dst");
  // The marker alone leaves an empty name once it is taken off, so "!" gives the same report as
  // "". With both names empty the source's failure is the one reported, since the destination is
  // not reached.
  static const struct {
    const char* name;
    const char* source;
    const char* destination;
    std::string expected;
  } cases[] = {
      {"empty destination", "src", "", SecondaryFails("src", "", kNotFound)},
      {"one-way, empty destination", "!src", "", SecondaryFails("src", "", kNotFound)},
      {"empty source", "", "dst", PrimaryFails("", kNotFound)},
      {"marker alone", "!", "dst", PrimaryFails("", kNotFound)},
      {"both empty", "", "", PrimaryFails("", kNotFound)},
  };
  const Tree before = Snapshot();
  for (const auto& c : cases) {
    ExpectRun(Run({c.source, c.destination}), CommandRun(c.expected), 1, c.name);
    EXPECT_EQ(Snapshot(), before) << c.name;
  }
}

// A directory of a pair needs room within the path limit for the search of its names (a
// separator and "*.*"): one whose own path is longer cannot be found, as on DOS.
TEST_F(E2ePairTest, DirectoryWithoutRoomForTheNamesInsideCannotBeFound) {
  TANDREL_POSIX_ONLY("a path near the POSIX path limit");
  MakeDir("dst");
  // The longest that fits: a folder and below it a chain of directories of 199 characters.
  const std::size_t longest = kMaxPath - 4;
  // Each level adds a slash and 199 characters, 200 in all, and at least 50 are left for the top
  // folder's name. If kMaxPath were 4096, longest would be 4092, depth (4092 - 50) / 200 = 20, the
  // chain 4000 characters and the top folder's name 92. The remainder cannot exceed 249, or 250
  // for the longer path, so it still fits in one file name.
  const int depth = static_cast<int>((longest - 50) / 200);
  const std::string name(199, 'd');
  std::string chain;
  for (int level = 0; level < depth; ++level) {
    chain += "/" + name;
  }
  // The two paths share the chain and differ by one "p" in the top folder's name, so they are
  // separate trees whose lengths lie on either side of the limit.
  const std::string fits = std::string(longest - chain.size(), 'p') + chain;
  const std::string tooLong = std::string(longest + 1 - chain.size(), 'p') + chain;
  ASSERT_EQ(fits.size(), longest);
  // The chain is the tail of both paths, so cutting off its length leaves just the folder of "p"
  // characters, which has to exist before the chain is made below it.
  for (const std::string& top : {fits, tooLong}) {
    MakeDir(top.substr(0, top.size() - chain.size()));
    MakeChain(top.substr(0, top.size() - chain.size()), name, depth);
  }
  // A separator at the end does not count towards the length: fits + "/" is still read. The "/."
  // does count, so the same directory spelled two characters longer is not found. Nothing lies
  // inside the deepest directory or in dst, hence the empty passes.
  static const struct {
    const char* name;
    std::string source;
    std::string expected;
    int status;
  } cases[] = {
      {"the longest that fits", fits, TwoWayPair(fits, "dst", "", ""), 0},
      {"the longest that fits, with a separator", fits + "/", TwoWayPair(fits + "/", "dst", "", ""),
       0},
      {"one character more", tooLong, PrimaryFails(tooLong, kNotFound), 1},
      {"one more with a separator", tooLong + "/", PrimaryFails(tooLong + "/", kNotFound), 1},
      {"the same directory spelled longer", fits + "/.", PrimaryFails(fits + "/.", kNotFound), 1},
  };
  for (const auto& c : cases) {
    ExpectRun(Run({c.source, "dst"}), CommandRun(c.expected), c.status, c.name);
  }
}

TEST_F(E2ePairTest, UnreadableDirectoryIsAnUnknownError) {
  // Permission bits do not stop root from reading, so these cases need a run under an ordinary
  // user.
  TANDREL_NEED_ORDINARY_USER();
  MakeDir("src");
  MakeFile("src/a", "alpha");
  MakeDir("src/deep");
  MakeDir("src/deep/er");
  MakeDir("src/deep/er/locked");
  MakeFile("src/deep/er/locked/x", "hidden");
  MakeDir("dst");
  MakeFile("dst/b", "beta");
  MakeDir("closed");
  MakeFile("closed/c", "gamma");
  GiveToOrdinaryUser();
  // In the last case the locked directory lies three levels down, yet the report names "src", the
  // directory given on the command line. The whole pair is abandoned: "dst/b" and the readable
  // "src/a" are not copied either.
  static const struct {
    const char* name;
    const char* locked;
    const char* source;
    const char* destination;
    std::string expected;
  } cases[] = {
      {"unreadable source", "closed", "closed", "dst", PrimaryFails("closed", kUnknown4)},
      {"unreadable destination", "closed", "src", "closed",
       SecondaryFails("src", "closed", kUnknown4)},
      {"unreadable directory deep in the source", "src/deep/er/locked", "src", "dst",
       PrimaryFails("src", kUnknown4)},
  };
  for (const auto& c : cases) {
    // The directory is locked before the snapshot, so both snapshots see the same mode and differ
    // only if the run changed something.
    Chmod(c.locked, 0);
    const Tree before = Snapshot();
    RunOptions asUser;
    asUser.ordinaryUser = true;
    ExpectRun(Run({c.source, c.destination}, asUser), CommandRun(c.expected), 1, c.name);
    EXPECT_EQ(Snapshot(), before) << c.name;
    // The lock is taken off again so that the next case meets no locked directory but its own.
    Chmod(c.locked, 0755);
  }
}

TEST_F(E2ePairTest, TwoWayPairCopiesEachSidesOwnEntriesToTheOther) {
  MakeDir("src");
  MakeFile("src/s", "from source");
  MakeDir("src/sd");
  MakeFile("src/sd/s2", "nested source");
  MakeDir("dst");
  // This stamp differs from the default one of the other files, so a copy that did not carry its
  // source's stamp would not match the expected tree.
  MakeFile("dst/d", "from destination", kBaseTime + 4);
  MakeDir("dst/dd");
  // The expected tree is the one before the run plus each copied entry under its new path.
  // Assigning the original's node demands the same type, contents, stamp and mode of the copy, and
  // the entries already there must stay as they were.
  Tree expected = Snapshot();
  expected["src/d"] = expected["dst/d"];
  expected["src/dd"] = expected["dst/dd"];
  expected["dst/s"] = expected["src/s"];
  expected["dst/sd"] = expected["src/sd"];
  expected["dst/sd/s2"] = expected["src/sd/s2"];

  ExpectRun(Run({"src", "dst"}),
            CommandRun(TwoWayPair("src", "dst",
                                  Adding("dst/s") + Creating("dst/sd") + Adding("dst/sd/s2"),
                                  Adding("src/d") + Creating("src/dd"))),
            0);
  EXPECT_EQ(Snapshot(), expected);
}

// The files cover what a one-way pair may meet: "s" is missing in the destination and is added,
// "both" is newer in the source and is updated, "old" is newer in the destination and stays, and
// "d" exists only there and is not copied back. Hence just two entries of the expected tree
// change.
TEST_F(E2ePairTest, OneWayMarkerOnTheSourceOnly) {
  MakeDir("src");
  MakeFile("src/s", "from source");
  MakeFile("src/both", "newer in source", kBaseTime + 2);
  MakeDir("dst");
  MakeFile("dst/d", "only in destination");
  MakeFile("dst/both", "older in destination");
  MakeFile("dst/old", "newer in destination", kBaseTime + kDay);
  MakeFile("src/old", "older in source");
  Tree expected = Snapshot();
  expected["dst/s"] = expected["src/s"];
  expected["dst/both"] = expected["src/both"];

  ExpectRun(Run({"!src", "dst"}),
            CommandRun(OneWayPair("src", "dst", Updating("dst/both") + Adding("dst/s"))), 0,
            "marker on the source");
  EXPECT_EQ(Snapshot(), expected);
}

// The marker counts only at the front of the first argument. Here "!dst" is an ordinary directory
// name and the pair stays two-way, which the copy "src/d" proves.
TEST_F(E2ePairTest, MarkerOnTheDestinationIsPartOfItsName) {
  MakeDir("src");
  MakeFile("src/s", "from source");
  MakeDir("!dst");
  MakeFile("!dst/d", "from destination");
  ExpectRun(Run({"src", "!dst"}),
            CommandRun(TwoWayPair("src", "!dst", Adding("!dst/s"), Adding("src/d"))), 0);
  EXPECT_EQ(ReadContents("!dst/s"), "from source");
  EXPECT_EQ(ReadContents("src/d"), "from destination");
}

TEST_F(E2ePairTest, EmptySideIsNoError) {
  // Each case has directories of its own, so nothing has to be removed between them.
  static const struct {
    const char* name;
    const char* source;
    const char* destination;
    bool sourceIsEmpty;
  } cases[] = {
      {"empty source", "src1", "dst1", true},
      {"empty destination", "src2", "dst2", false},
  };
  for (const auto& c : cases) {
    // The copies go from the full side to the empty one. That is the first pass when the
    // destination is empty and the second when the source is, so the same lines are expected in
    // one place or the other.
    const std::string full = c.sourceIsEmpty ? c.destination : c.source;
    const std::string empty = c.sourceIsEmpty ? c.source : c.destination;
    MakeDir(c.source);
    MakeDir(c.destination);
    MakeFile(full + "/f", "contents");
    MakeDir(full + "/sub");
    const std::string copies = Adding(empty + "/f") + Creating(empty + "/sub");
    ExpectRun(Run({c.source, c.destination}),
              CommandRun(TwoWayPair(c.source, c.destination, c.sourceIsEmpty ? "" : copies,
                                    c.sourceIsEmpty ? copies : "")),
              0, c.name);
    EXPECT_EQ(ReadContents(empty + "/f"), "contents") << c.name;
  }
}

TEST_F(E2ePairTest, PathsEndingInTheSeparatorGetNoSecondOne) {
  Make({{"src", 'd', ""},
        {"src/s", 'f', "from source"},
        {"src/sd", 'd', ""},
        {"dst", 'd', ""},
        {"dst/d", 'f', "from destination"}});
  // The names are given with the separator and the headings show them so, while the paths of the
  // entries must read "dst/s" and not "dst//s".
  const std::string source = "src" + Separator();
  const std::string destination = "dst" + Separator();
  ExpectRun(
      Run({source, destination}),
      CommandRun(TwoWayPair("src/", "dst/", Adding("dst/s") + Creating("dst/sd"), Adding("src/d"))),
      0);
}

}  // namespace
}  // namespace e2e
