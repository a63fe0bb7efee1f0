// Whole-program test harness: a fresh temporary folder per test, trees built in it, the real
// binary run there on relative paths, and the resulting trees read back for comparison.
//
// The binary is TANDREL_BINARY from the environment, else the one this build made. With
// TANDREL_RUNNER set (for example "wine"), the binary is run as `$TANDREL_RUNNER binary args`
// and expected paths use the separator from TANDREL_SEPARATOR ("/" unless set). Tests of
// features that only POSIX has skip themselves under a runner. With TANDREL_E2E_NO_MODES set
// (trees on FAT or exFAT), permission bits are neither set nor compared.
#ifndef TANDREL_TESTS_E2E_HARNESS_H_
#define TANDREL_TESTS_E2E_HARNESS_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// 2001-09-09 01:46:40 UTC, an even second: the default stamp of every file a test makes.
constexpr std::int64_t kBaseTime = 1000000000;
constexpr std::int64_t kDay = 86400;

// 1980-01-01 00:00:00 and 2107-12-31 23:59:58 UTC, the first and last instants a stamp holds.
constexpr std::int64_t kEarliestStamp = 315532800;
constexpr std::int64_t kLatestStamp = 4354819198;

// The longest path the build under test composes, and its usage text's flavour.
#if defined(TANDREL_FORCE_16BIT)
constexpr std::size_t kMaxPath = 255;
constexpr bool kFlavour16Bit = true;
#else
constexpr std::size_t kMaxPath = 4095;
constexpr bool kFlavour16Bit = false;
#endif

// Temporary files of an interrupted replacement start with this.
constexpr char kPartialPrefix[] = ".tandrel-partial-";

// `path`, written with '/', spelled with the separator of the binary under test.
std::string Native(const std::string& path);

// True when the binary runs under TANDREL_RUNNER (another operating system's build).
bool UnderRunner();

// The separator of the binary under test, as a string.
std::string Separator();

// One entry of a tree read back from disk. Directories and links carry no stamp, since
// directories get the time they were made; links carry their target in `contents`.
struct Node {
  char type = '?';  // 'f' file, 'd' directory, 'l' symbolic link, 'p' FIFO, '?' other
  std::string contents;
  std::int64_t mtime = 0;
  unsigned mode = 0;  // permission bits with set-user-ID, set-group-ID and sticky
};
bool operator==(const Node& left, const Node& right);
inline bool operator!=(const Node& left, const Node& right) { return !(left == right); }
void PrintTo(const Node& node, std::ostream* out);

// Entries by path relative to the folder read, written with '/'; the folder itself is left out.
using Tree = std::map<std::string, Node>;

// A file node as the harness makes it by default.
Node FileNode(const std::string& contents, std::int64_t mtime = kBaseTime, unsigned mode = 0644);

struct RunOptions {
  // Run as an ordinary user (uid and gid 65534) when the tests run as root.
  bool ordinaryUser = false;
  // RLIMIT_FSIZE in bytes, as `ulimit -f` sets it (SIGXFSZ left at its default), when not
  // negative.
  std::int64_t fileSizeLimit = -1;
  unsigned umask = 022;
  // When set, the child reads `fd3Input` from a pipe on file descriptor 3.
  bool withFd3Pipe = false;
  std::string fd3Input;
  // Called with each line of standard output (without its newline) as it arrives; when it
  // returns true the child is sent SIGKILL at once.
  std::function<bool(const std::string&)> killAfterLine;
  // When set, standard output goes to this file (such as /dev/full) instead of the harness.
  std::string outputTo;
  // RLIMIT_STACK in bytes, as `ulimit -s` sets it, when not negative.
  std::int64_t stackLimit = -1;
  // When not negative, standard output is read up to this many lines and then closed, as
  // `| head -n N` does, with SIGPIPE at its default in the child; `out` holds those lines.
  int closeOutputAfterLines = -1;
  // Standard output is a terminal (a pseudo-terminal in raw mode, so lines arrive as written)
  // instead of a pipe; the C library then buffers it by line.
  bool outputOnTerminal = false;
};

struct RunResult {
  std::string out;
  std::string err;
  int exitStatus = -1;  // when the child exited
  int signal = 0;       // when a signal ended it
  bool hung = false;    // the child did not finish and was killed by the harness
};

// Pieces of the expected output. Paths are given with '/' and shown with Native().
std::string CommandRun(const std::string& pairs);  // two-argument run framed
std::string OptionsRun(const std::string& pairs);  // options-file run framed
std::string ReadingLines(const std::string& source, const std::string& destination);
std::string TwoWayPair(const std::string& source, const std::string& destination,
                       const std::string& firstPass, const std::string& secondPass);
std::string OneWayPair(const std::string& source, const std::string& destination,
                       const std::string& firstPass);
std::string Creating(const std::string& path);
std::string Adding(const std::string& path);
std::string Updating(const std::string& path);
std::string CouldNotAdd(const std::string& path);
std::string CouldNotUpdate(const std::string& target, const std::string& source);
std::string CouldNotMake(const std::string& path);                        // both lines
std::string Clash(const std::string& source, const std::string& target);  // both lines
std::string TooLong(const std::string& path);

// 0755 for a directory, 0644 for a file.
constexpr unsigned kDefaultMode = ~0u;

// One entry of a tree to make: kind 'd' directory, 'f' file (contents, stamp and mode),
// 'l' symbolic link (contents is its target), 'p' FIFO.
struct Entry {
  std::string path;
  char kind;
  std::string contents;
  std::int64_t mtime = kBaseTime;
  unsigned mode = kDefaultMode;
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The test's own folder, the working directory of every run.
  const std::string& root() const { return root_; }

  // Makers take paths relative to root(); parent directories must exist.
  void MakeDir(const std::string& path, unsigned mode = 0755);
  void MakeFile(const std::string& path, const std::string& contents,
                std::int64_t mtime = kBaseTime, unsigned mode = 0644);
  void MakeSymlink(const std::string& path, const std::string& target);
  void MakeFifo(const std::string& path);
  // Makes the entries in order.
  void Make(const std::vector<Entry>& entries);
  // Removes whatever is at `path`, a whole tree included.
  void Remove(const std::string& path);
  void SetMtime(const std::string& path, std::int64_t mtime);
  void Chmod(const std::string& path, unsigned mode);
  // Makes `depth` nested directories named `name` below the existing `path`, and in the
  // deepest one the files of `leaves` ({name, contents}). Works past the system's path limit.
  void MakeChain(const std::string& path, const std::string& name, int depth,
                 const std::vector<std::pair<std::string, std::string>>& leaves = {});
  // How many directories named `name` are nested below `path`; `leafContents` gets the
  // contents of `leafName` in the deepest one, or "<missing>".
  int ChainDepth(const std::string& path, const std::string& name, const std::string& leafName,
                 std::string* leafContents) const;

  std::string ReadContents(const std::string& path) const;
  bool Exists(const std::string& path) const;
  // Reads the tree below `path` without following links.
  Tree Snapshot(const std::string& path = ".") const;

  // Hands the whole folder to the ordinary user a run with ordinaryUser uses.
  void GiveToOrdinaryUser();
  // False, with a reason, when a run cannot be made as an ordinary user here.
  bool OrdinaryUserAvailable(std::string* reason);

  RunResult Run(const std::vector<std::string>& args, const RunOptions& options = RunOptions());
  // One start of the binary; Run may start it again under a runner (see there).
  RunResult RunOnce(const std::vector<std::string>& args, const RunOptions& options);

  // Checks a finished run: the exact output, nothing on standard error, the exit status.
  void ExpectRun(const RunResult& result, const std::string& expectedOut, int expectedStatus,
                 const std::string& label = "");

 private:
  std::string root_;
};

}  // namespace e2e

// Skips a test that needs something only a POSIX build offers.
#define TANDREL_POSIX_ONLY(what)                                          \
  do {                                                                    \
    if (::e2e::UnderRunner()) {                                           \
      GTEST_SKIP() << what << " cannot be tested through TANDREL_RUNNER"; \
    }                                                                     \
  } while (0)

// Skips a test that needs an ordinary user when none can be had.
#define TANDREL_NEED_ORDINARY_USER()               \
  do {                                             \
    TANDREL_POSIX_ONLY("running as another user"); \
    std::string whyNot;                            \
    if (!OrdinaryUserAvailable(&whyNot)) {         \
      GTEST_SKIP() << whyNot;                      \
    }                                              \
  } while (0)

#endif  // TANDREL_TESTS_E2E_HARNESS_H_
