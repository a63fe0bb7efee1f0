// Options files handed to the real binary: how the file is opened and read, and how its
// pairs and errors show in the run.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Two separate pairs of folders in which each side holds one file the other lacks, so a two-way
// run of a pair copies exactly one file each way. The contents name the folder they started in,
// which lets a test tell where a copy came from.
const std::vector<Entry>& Trees() {
  static const std::vector<Entry> trees = {
      {"src", 'd', ""}, {"src/s", 'f', "from src"}, {"dst", 'd', ""}, {"dst/d", 'f', "from dst"},
      {"one", 'd', ""}, {"one/o", 'f', "from one"}, {"two", 'd', ""}, {"two/t", 'f', "from two"},
  };
  return trees;
}

// Holds only for freshly made trees: once src and dst have been synchronised, a second run has
// nothing to add and prints neither line.
std::string SrcDst() { return TwoWayPair("src", "dst", Adding("dst/s"), Adding("src/d")); }
std::string OneTwo() { return TwoWayPair("one", "two", Adding("two/o"), Adding("one/t")); }

// Expected after the blocks of the pairs that came earlier in the file, since those pairs have
// already run when the bad name is met.
constexpr char kNoFirstName[] = "\nError in options file:\n Could not retrieve primary filename.\n";
constexpr char kNoSecondName[] =
    "\nError in options file:\n Could not retrieve secondary filename.\n";

using E2eOptionsFileTest = EndToEndTest;

TEST_F(E2eOptionsFileTest, PairsAreSynchronisedInFileOrder) {
  static const struct {
    const char* name;
    // A hex escape takes in every hex digit after it, so text put right behind \x1A must not start
    // with 0-9 or a-f; the "o" used here ends it.
    std::string contents;
    std::string pairs;
    // One failed pair or name makes this 1, even when other pairs of the same file succeed.
    int status;
  } cases[] = {
      {"one pair, no final line end", "src=dst", SrcDst(), 0},
      {"CR LF lines and a Ctrl-Z", "src=dst\r\none=two\r\n\x1A", SrcDst() + OneTwo(), 0},
      {"Ctrl-Z ends the file", "src=dst\r\n\x1Aone=two\r\n", SrcDst(), 0},
      {"Ctrl-Z inside a name", "src=dst\r\none=tw\x1Ao\r\n",
       SrcDst() + "\nReading primary directory. (one)\nReading secondary directory. (tw)\n"
                  "Error reading directory tw:\nCould not find target directory.\n",
       1},
      {"two pairs on one line", "src=dst=one=two\n", SrcDst() + OneTwo(), 0},
      {"a pair over two lines, empty lines and extra equals signs", "\n=src\n\ndst==\r\n\n",
       SrcDst(), 0},
      {"one-way marker", "!src=dst\n", OneWayPair("src", "dst", Adding("dst/s")), 0},
      {"marker on the second name", "one=!src\n",
       "\nReading primary directory. (one)\nReading secondary directory. (!src)\n"
       "Error reading directory !src:\nCould not find target directory.\n",
       1},
      {"a pair that cannot be read does not stop the next", "missing=dst\nsrc=dst\n",
       "\nReading primary directory. (missing)\nError reading directory missing:\n"
       "Could not find target directory.\n" +
           SrcDst(),
       1},
      {"a good pair, then a name without its partner", "src=dst\nlonely\n",
       SrcDst() + kNoSecondName, 1},
      {"marker alone as a first name is no directory, not the root", "!=dst\nsrc=dst\n",
       "\nReading primary directory. ()\nError reading directory :\n"
       "Could not find target directory.\n" +
           SrcDst(),
       1},
      {"empty file", "", "", 0},
      {"only line ends and equals signs", "\r\n\n==\n\r\n", "", 0},
  };
  // The trees are made anew for each case and removed at its end, because files copied by one case
  // would take the Adding lines from the next.
  for (const auto& c : cases) {
    Make(Trees());
    MakeFile("options", c.contents);
    ExpectRun(Run({"options"}), OptionsRun(c.pairs), c.status, c.name);
    // Picks the cases that expect the whole two-way block. "!src=dst" is passed over, as its block
    // has no line for src/d, and so are the empty files.
    if (c.pairs.find(SrcDst()) != std::string::npos) {
      // The pair was synchronised, also when an error followed it.
      EXPECT_EQ(ReadContents("dst/s"), "from src") << c.name;
      EXPECT_EQ(ReadContents("src/d"), "from dst") << c.name;
    }
    for (const char* directory : {"src", "dst", "one", "two"}) {
      Remove(directory);
    }
    Remove("options");
  }
}

TEST_F(E2eOptionsFileTest, FileThatCannotBeOpened) {
  Make(Trees());
  static const struct {
    const char* name;
    const char* path;
  } cases[] = {
      {"missing file", "missing.txt"},
      {"a directory", "src"},
      {"a path through a file", "src/s/x"},
  };
  // One snapshot serves all the cases, because none of these runs may change anything.
  const Tree before = Snapshot();
  for (const auto& c : cases) {
    ExpectRun(Run({c.path}),
              OptionsRun(std::string("Could not open specified option file ") + c.path + ".\n"), 1,
              c.name);
    EXPECT_EQ(Snapshot(), before) << c.name;
  }
}

TEST_F(E2eOptionsFileTest, UnreadableFileCannotBeOpened) {
  TANDREL_NEED_ORDINARY_USER();
  Make(Trees());
  // Without permission bits not even the owner can open the file. Root is not held back by them,
  // so the run is made as an ordinary user.
  MakeFile("options", "src=dst\n", kBaseTime, 0);
  GiveToOrdinaryUser();
  const Tree before = Snapshot();
  RunOptions asUser;
  asUser.ordinaryUser = true;
  ExpectRun(Run({"options"}, asUser), OptionsRun("Could not open specified option file options.\n"),
            1);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(E2eOptionsFileTest, OptionsFromAPipe) {
  TANDREL_POSIX_ONLY("a pipe on /dev/fd");
  Make(Trees());
  RunOptions piped;
  piped.withFd3Pipe = true;
  piped.fd3Input = "src=dst\n!one=two\n";
  // A pipe cannot be rewound or measured beforehand, so this passes only if the file is read
  // straight through.
  ExpectRun(Run({"/dev/fd/3"}, piped),
            OptionsRun(SrcDst() + OneWayPair("one", "two", Adding("two/o"))), 0);
  EXPECT_EQ(ReadContents("dst/s"), "from src");
  EXPECT_EQ(ReadContents("two/o"), "from one");
  // The marker holds for its own pair only: src and dst are synchronised both ways, while t stays
  // in two.
  EXPECT_FALSE(Exists("one/t"));
}

// The longest name the program can use is the longest path with a one-way marker; a longer
// one is an error in the options file, found as soon as it is that long.
TEST_F(E2eOptionsFileTest, NameLongerThanAnyPathIsAnError) {
  // Made once for all the cases: only the last one copies anything. Another case expecting
  // SrcDst() would need fresh trees.
  Make(Trees());
  // The first length refused. If kMaxPath were 10, a marker and 10 letters (11 characters) would
  // be read as a name, and 12 would be an error.
  const std::string tooLong(kMaxPath + 2, 'n');
  // The longest name is read whole and taken for a directory, which cannot be found.
  const std::string longest(kMaxPath, 'n');
  const std::string notFound =
      "Error reading directory " + longest + ":\nCould not find target directory.\n";
  static const struct {
    const char* name;
    std::string contents;
    std::string pairs;
  } cases[] = {
      {"first name of the longest, one-way", "!" + longest + "=dst\n",
       "\nReading primary directory. (" + longest + ")\n" + notFound},
      {"second name one longer than a path", "src=" + longest + "n\n",
       ReadingLines("src", longest + "n") + "Error reading directory " + longest +
           "n:\nCould not find target directory.\n"},
      {"first name", tooLong + "=dst\n", kNoFirstName},
      {"second name", "src=" + tooLong + "\n", kNoSecondName},
      {"after a good pair", "src=dst\n" + tooLong + "\n", SrcDst() + kNoFirstName},
  };
  for (const auto& c : cases) {
    MakeFile("options", c.contents);
    ExpectRun(Run({"options"}), OptionsRun(c.pairs), 1, c.name);
    Remove("options");
  }
}

// Input that never ends is read in small memory and ends at the first name that is too long.
TEST_F(E2eOptionsFileTest, EndlessInputEndsAtItsFirstName) {
  TANDREL_POSIX_ONLY("/dev/zero and a FIFO");
  // Zero bytes hold no line end or equals sign, so they form one name that grows until the length
  // limit stops it.
  ExpectRun(Run({"/dev/zero"}), OptionsRun(kNoFirstName), 1, "/dev/zero");

  MakeFifo("fifo");
  const std::string fifo = root() + "/fifo";
  // The writer must be a process of its own, started before the run: opening a FIFO for writing
  // waits for a reader, and the run in turn waits for a writer.
  pid_t writer = fork();
  ASSERT_GE(writer, 0) << std::strerror(errno);
  if (writer == 0) {
    // Feeds the FIFO until its reader goes away.
    signal(SIGPIPE, SIG_DFL);
    int fd = open(fifo.c_str(), O_WRONLY);
    char block[4096];
    std::memset(block, 'y', sizeof(block));
    while (fd >= 0 && write(fd, block, sizeof(block)) > 0) {
    }
    // Leaves without the parent's exit handlers or a second flush of its buffered output.
    _exit(0);
  }
  RunResult result = Run({"fifo"});
  // Needed before the wait: had the run never opened the FIFO, the writer would still be blocked
  // in open and waitpid would not return. The result is checked only after the child is reaped.
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  ExpectRun(result, OptionsRun(kNoFirstName), 1, "FIFO fed forever");
}

}  // namespace
}  // namespace e2e
