/*
 * Builds small file trees in a fresh temporary folder, runs the program under test there as a
 * child process, and compares its output, exit status and the resulting tree with what a test
 * expects. SetUp makes the folder that the other methods resolve their paths against, and TearDown
 * removes it. Run passes the arguments to RunOnce, which forks, sets up the child as RunOptions
 * asks and collects both output streams until they end. The text builders such as TwoWayPair and
 * Updating compose the expected output, which ExpectRun compares byte for byte. Trees are walked
 * through directory descriptors, so that they may be deeper than a path can name.
 */
#include "e2e/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace e2e {
namespace {

// GiveToOrdinaryUser hands files to these ids and DropToOrdinaryUser takes them on, so the two
// must agree. The messages in OrdinaryUserAvailable spell the number out and have to change with
// it.
constexpr uid_t kOrdinaryUser = 65534;
constexpr gid_t kOrdinaryGroup = 65534;

// Outputs longer than this are not printed whole when they differ.
constexpr std::size_t kWholeOutputShown = 64 * 1024;

// A run that has not ended after this long is taken to hang; it is killed and reported.
constexpr auto kHangGuard = std::chrono::seconds(120);

// A variable that is set but empty counts as unset. The pointer leads into the environment itself
// and is not the caller's to free.
const char* Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// The child changes to the test's folder before exec, where a relative path would no longer lead
// to the binary. Started in /work, "build/tandrel" becomes "/work/build/tandrel", while a bare
// "tandrel" is left for execvp to look up.
std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/' || path.find('/') == std::string::npos) {
    return path;  // absolute, or a name looked up on PATH
  }
  char cwd[4096];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) {
    return path;
  }
  return std::string(cwd) + "/" + path;
}

// The binary under test; resolved once, before any child changes directory.
const std::string& Binary() {
  static const std::string binary = [] {
    const char* fromEnvironment = Environment("TANDREL_BINARY");
    return Absolute(fromEnvironment != nullptr ? fromEnvironment : TANDREL_DEFAULT_BINARY);
  }();
  return binary;
}

// Splits at white space and knows no quoting, so a runner whose path holds a blank becomes two
// words. With no runner set the list is empty and the binary is started directly.
std::vector<std::string> RunnerWords() {
  std::vector<std::string> words;
  const char* runner = Environment("TANDREL_RUNNER");
  if (runner == nullptr) {
    return words;
  }
  std::istringstream in(runner);
  std::string word;
  while (in >> word) {
    words.push_back(word);
  }
  return words;
}

// "." stands for the directory itself, so a method given "." works on the test's folder as a
// whole.
std::string Join(const std::string& directory, const std::string& name) {
  return name == "." ? directory : directory + "/" + name;
}

// A write to a pipe may take only part of the data, so it goes on from where the last one stopped.
// An error ends it without a report, as it also runs in the child, where no assertion could be
// recorded.
void WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t put = write(fd, data.data() + done, data.size() - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return;
    }
    done += static_cast<std::size_t>(put);
  }
}

// Reads to the end of the file; on an error it returns what has come so far.
std::string ReadAll(int fd) {
  std::string data;
  char block[65536];
  for (;;) {
    ssize_t got = read(fd, block, sizeof(block));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return data;
    }
    data.append(block, static_cast<std::size_t>(got));
  }
}

// Sets access and modification time alike, with no nanoseconds, because Node compares whole
// seconds. A link gets the stamp itself and not the file it leads to.
void SetStamp(int directoryFd, const char* name, std::int64_t mtime) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(mtime);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(utimensat(directoryFd, name, times, AT_SYMLINK_NOFOLLOW), 0)
      << name << ": " << std::strerror(errno);
}

std::vector<std::string> NamesIn(int directoryFd) {
  std::vector<std::string> names;
  // fdopendir takes over the descriptor it is given and closedir closes it. Opening "." anew
  // leaves the caller's descriptor usable and starts each listing from the beginning.
  int listFd = openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) {
    return names;
  }
  DIR* directory = fdopendir(listFd);
  if (directory == nullptr) {
    close(listFd);
    return names;
  }
  while (struct dirent* item = readdir(directory)) {
    if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) {
      names.push_back(item->d_name);
    }
  }
  closedir(directory);
  return names;
}

// Adds everything below the directory to the tree, keyed by the path from where the walk began:
// "a" in "sub" becomes "sub/a". Links are recorded, never followed.
void SnapshotAt(int directoryFd, const std::string& prefix, Tree* tree) {
  for (const std::string& name : NamesIn(directoryFd)) {
    struct stat status;
    if (fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    std::string key = prefix.empty() ? name : prefix + "/" + name;
    Node node;
    node.mode = status.st_mode & 07777;
    if (S_ISREG(status.st_mode)) {
      node.type = 'f';
      // Only regular files get a time. A directory's own time moves whenever an entry is added to
      // it, which would make equal trees compare as different.
      node.mtime = status.st_mtim.tv_sec;
      int fd = openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        node.contents = ReadAll(fd);
        close(fd);
      } else {
        node.contents = "<unreadable>";
      }
    } else if (S_ISDIR(status.st_mode)) {
      // The directory gets its own entry even when it cannot be opened; only its contents are then
      // absent from the tree.
      node.type = 'd';
      int fd = openat(directoryFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        SnapshotAt(fd, key, tree);
        close(fd);
      }
    } else if (S_ISLNK(status.st_mode)) {
      node.type = 'l';
      // The permission bits of a link carry no meaning and differ between systems, so they are
      // left out of the comparison.
      node.mode = 0;
      char target[4096];
      ssize_t length = readlinkat(directoryFd, name.c_str(), target, sizeof(target));
      // readlinkat does not end the text with a null character, so the length it returns decides
      // how much is taken; a failure gives an empty target.
      node.contents.assign(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    } else if (S_ISFIFO(status.st_mode)) {
      // A FIFO is recorded by type alone, since opening one for reading would wait for a writer.
      node.type = 'p';
    }
    (*tree)[key] = node;
  }
}

// Removes a tree of any depth: walks down one directory at a time and back up through "..",
// so only one descriptor is open and no path grows past the system's limit.
void RemoveTree(const std::string& path) {
  // Tests make directories without read or write permission; without this their contents could be
  // neither listed nor removed by an ordinary user.
  chmod(path.c_str(), 0700);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A regular file or a link does not open as a directory here and is unlinked instead, so Remove
  // works on those as well.
  if (fd < 0) {
    unlink(path.c_str());
    return;
  }
  std::vector<std::string> descent;
  for (;;) {
    std::string subdirectory;
    // One pass deletes all that is not a directory and picks one subdirectory to enter; its
    // siblings wait for a later pass. With f, x/ and y/ the first pass removes f and enters x, the
    // next finds y, and the one after finds nothing and goes up.
    for (const std::string& name : NamesIn(fd)) {
      struct stat status;
      if (fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
        if (subdirectory.empty()) {
          subdirectory = name;
        }
      } else {
        unlinkat(fd, name.c_str(), 0);
      }
    }
    if (!subdirectory.empty()) {
      fchmodat(fd, subdirectory.c_str(), 0700, 0);
      int child = openat(fd, subdirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        break;  // cannot go further; leave the rest rather than loop
      }
      close(fd);
      fd = child;
      descent.push_back(subdirectory);
      continue;
    }
    if (descent.empty()) {
      break;
    }
    // The emptied directory is left through ".." first and then removed by name from its parent.
    // The last name in descent is always that of the directory being left.
    int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = parent;
    if (fd < 0) {
      return;
    }
    unlinkat(fd, descent.back().c_str(), AT_REMOVEDIR);
    descent.pop_back();
  }
  close(fd);
  rmdir(path.c_str());
}

// In the child, between fork and exec: gives up root for the ordinary user.
bool DropToOrdinaryUser() {
  // The order matters: once the user id is given up, the process may no longer change its groups.
  // Setting the real, effective and saved ids together leaves no root id to return to.
  return setgroups(0, nullptr) == 0 &&
         setresgid(kOrdinaryGroup, kOrdinaryGroup, kOrdinaryGroup) == 0 &&
         setresuid(kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) == 0;
}

// errno is read before any other call can change it. _exit keeps the child from running the exit
// handlers and flushing the buffers it shares with the test program. The message arrives in the
// err part of the result.
void ChildFail(const char* what) {
  const char* reason = std::strerror(errno);
  WriteAll(2, std::string("harness: ") + what + ": " + reason + "\n");
  _exit(127);
}

std::string Escaped(const std::string& text) {
  std::ostringstream out;
  // As unsigned char, bytes from 0x80 up stay positive and come out as two hex digits. A tab
  // becomes \x09, a newline \n.
  for (unsigned char c : text) {
    if (c == '\n') {
      out << "\\n";
    } else if (c == '\\' || c == '"') {
      out << '\\' << c;
    } else if (c >= 0x20 && c < 0x7F) {
      out << c;
    } else {
      out << "\\x" << std::hex << std::setw(2) << std::setfill('0') << unsigned(c) << std::dec;
    }
  }
  return out.str();
}

// True when the trees lie on a file system without permission bits (FAT, exFAT): modes are
// then neither set nor compared.
bool WithoutModes() { return Environment("TANDREL_E2E_NO_MODES") != nullptr; }

}  // namespace

bool UnderRunner() { return Environment("TANDREL_RUNNER") != nullptr; }

// A separator may be longer than one character, which is why Native appends it as a string.
std::string Separator() {
  const char* separator = Environment("TANDREL_SEPARATOR");
  return separator != nullptr ? separator : "/";
}

// Turns a path into the form the program prints. With a backslash as separator "dst/a" becomes
// "dst\a". Only expected output needs this; the harness itself reaches files with "/".
std::string Native(const std::string& path) {
  const std::string separator = Separator();
  if (separator == "/") {
    return path;
  }
  std::string native;
  for (char c : path) {
    if (c == '/') {
      native += separator;
    } else {
      native.push_back(c);
    }
  }
  return native;
}

// Comparing two Trees comes down to this for each pair of entries, so leaving modes out here
// leaves them out of all snapshots compared.
bool operator==(const Node& left, const Node& right) {
  return left.type == right.type && left.contents == right.contents && left.mtime == right.mtime &&
         (left.mode == right.mode || WithoutModes());
}

// GoogleTest finds this by its name and prints a Node with it when a comparison fails. Fill and
// number base are put back, so that later output to the same stream is not affected.
void PrintTo(const Node& node, std::ostream* out) {
  *out << node.type << " mode " << std::oct << std::setw(4) << std::setfill('0') << node.mode
       << std::dec << std::setfill(' ');
  if (node.type == 'f') {
    *out << " mtime " << node.mtime;
  }
  if (node.type == 'f' || node.type == 'l') {
    // Contents of up to 60 bytes are shown whole; longer ones as their size and first 40 bytes.
    if (node.contents.size() <= 60) {
      *out << " \"" << Escaped(node.contents) << "\"";
    } else {
      *out << " " << node.contents.size() << " bytes \"" << Escaped(node.contents.substr(0, 40))
           << "...\"";
    }
  }
}

Node FileNode(const std::string& contents, std::int64_t mtime, unsigned mode) {
  Node node;
  node.type = 'f';
  node.contents = contents;
  node.mtime = mtime;
  node.mode = mode;
  return node;
}

// Takes the text of the pairs already joined, so a run that stops with an error passes its message
// as part of it.
std::string CommandRun(const std::string& pairs) {
  return "Beginning synchronisation...\n" + pairs +
         "\nSynchronisation finished. Program exiting.\n";
}

std::string OptionsRun(const std::string& pairs) {
  return "Processing options file...\n" + pairs + "\nSynchronisation finished. Program exiting.\n";
}

std::string ReadingLines(const std::string& source, const std::string& destination) {
  return "\nReading primary directory. (" + Native(source) + ")\nReading secondary directory. (" +
         Native(destination) + ")\n";
}

namespace {

// The directory being written to comes first in the line: the first pass of src and dst reads
// "Tandrel directory dst with src".
std::string PassHeader(const char* which, const std::string& target, const std::string& from) {
  return std::string("Performing synchronisation ") + which + " pass.\n (Tandrel directory " +
         Native(target) + " with " + Native(from) + ".)\n";
}

}  // namespace

// The second header has the two directories exchanged, so the lines in secondPass name paths in
// the source as their targets.
std::string TwoWayPair(const std::string& source, const std::string& destination,
                       const std::string& firstPass, const std::string& secondPass) {
  return ReadingLines(source, destination) + PassHeader("first", destination, source) + firstPass +
         PassHeader("second", source, destination) + secondPass;
}

std::string OneWayPair(const std::string& source, const std::string& destination,
                       const std::string& firstPass) {
  return ReadingLines(source, destination) + PassHeader("first", destination, source) + firstPass;
}

std::string Creating(const std::string& path) {
  return "Creating directory " + Native(path) + ".\n";
}

std::string Adding(const std::string& path) { return "Adding file " + Native(path) + ".\n"; }

std::string Updating(const std::string& path) { return "Updating file " + Native(path) + ".\n"; }

std::string CouldNotAdd(const std::string& path) {
  return "Could not add file " + Native(path) + "!\n";
}

// This line ends with neither a full stop nor an exclamation mark, unlike CouldNotAdd. The output
// is compared byte for byte, so it has to stay so.
std::string CouldNotUpdate(const std::string& target, const std::string& source) {
  return "Could not update file " + Native(target) + " with file " + Native(source) + "\n";
}

std::string CouldNotMake(const std::string& path) {
  return "Could not make directory " + Native(path) + ".\n Directory " + Native(path) +
         " is still unsynchronised.\n";
}

std::string Clash(const std::string& source, const std::string& target) {
  return "Cannot synchronise " + Native(source) + " and " + Native(target) +
         ":\n Objects are not the same type. (One is directory, one is not.)\n";
}

std::string TooLong(const std::string& path) {
  return "Skipping " + Native(path) + ": path too long.\n";
}

void EndToEndTest::SetUp() {
  const char* temporary = Environment("TMPDIR");
  std::string pattern =
      std::string(temporary != nullptr ? temporary : "/tmp") + "/tandrel-e2e-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in a null
  // character.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  ASSERT_NE(mkdtemp(buffer.data()), nullptr) << pattern << ": " << std::strerror(errno);
  // Set only once the folder exists; TearDown takes an empty root_ to mean that there is nothing
  // to remove.
  root_ = buffer.data();
  if (UnderRunner() && Environment("WINEDEBUG") == nullptr) {
    // Children inherit the setting, and ExpectRun demands an empty standard error. A value that is
    // already set is kept.
    setenv("WINEDEBUG", "-all", 0);  // keep the runner's own notes off standard error
  }
}

void EndToEndTest::TearDown() {
  if (!root_.empty()) {
    RemoveTree(root_);
  }
}

void EndToEndTest::MakeDir(const std::string& path, unsigned mode) {
  std::string full = Join(root_, path);
  ASSERT_EQ(mkdir(full.c_str(), 0700), 0) << path << ": " << std::strerror(errno);
  // mkdir's mode is cut down by the umask, while chmod's is not, so the exact mode is given in a
  // second step.
  ASSERT_TRUE(chmod(full.c_str(), mode) == 0 || WithoutModes()) << path;
}

// Also replaces the contents of a file that exists, which lets a test edit one during a run. A
// link at the path makes the open fail instead of being written through.
void EndToEndTest::MakeFile(const std::string& path, const std::string& contents,
                            std::int64_t mtime, unsigned mode) {
  std::string full = Join(root_, path);
  int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  WriteAll(fd, contents);
  close(fd);
  ASSERT_TRUE(chmod(full.c_str(), mode) == 0 || WithoutModes()) << path;
  // The stamp comes last, because writing the contents would move the modification time to the
  // present.
  SetStamp(AT_FDCWD, full.c_str(), mtime);
}

void EndToEndTest::MakeSymlink(const std::string& path, const std::string& target) {
  ASSERT_EQ(symlink(target.c_str(), Join(root_, path).c_str()), 0)
      << path << ": " << std::strerror(errno);
}

void EndToEndTest::MakeFifo(const std::string& path) {
  ASSERT_EQ(mkfifo(Join(root_, path).c_str(), 0644), 0) << path << ": " << std::strerror(errno);
}

// Entries are made in the order given, so a directory must come before what lies in it. One
// default mode stands for 0755 on directories and 0644 on files; links and FIFOs take neither mode
// nor time from their entry.
void EndToEndTest::Make(const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) {
    switch (entry.kind) {
      case 'd':
        MakeDir(entry.path, entry.mode != kDefaultMode ? entry.mode : 0755);
        break;
      case 'f':
        MakeFile(entry.path, entry.contents, entry.mtime,
                 entry.mode != kDefaultMode ? entry.mode : 0644);
        break;
      case 'l':
        MakeSymlink(entry.path, entry.contents);
        break;
      case 'p':
        MakeFifo(entry.path);
        break;
      default:
        ADD_FAILURE() << entry.path << ": unknown kind " << entry.kind;
    }
    // A failed ASSERT returns only from the helper it stands in, so the loop has to look for it
    // and stop by itself.
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
}

void EndToEndTest::Remove(const std::string& path) { RemoveTree(Join(root_, path)); }

void EndToEndTest::SetMtime(const std::string& path, std::int64_t mtime) {
  SetStamp(AT_FDCWD, Join(root_, path).c_str(), mtime);
}

void EndToEndTest::Chmod(const std::string& path, unsigned mode) {
  ASSERT_EQ(chmod(Join(root_, path).c_str(), mode), 0) << path << ": " << std::strerror(errno);
}

// Makes depth directories of the same name inside one another and puts the leaves in the last:
// depth 3 and name "d" give path/d/d/d. Each step is relative to the open parent, so the whole
// path may exceed the system's limit.
void EndToEndTest::MakeChain(const std::string& path, const std::string& name, int depth,
                             const std::vector<std::pair<std::string, std::string>>& leaves) {
  int fd = open(Join(root_, path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0)
        << "level " << level << ": " << std::strerror(errno);
    int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Closed before the check below, which returns from the method when it fails.
    close(fd);
    ASSERT_GE(child, 0) << "level " << level << ": " << std::strerror(errno);
    fd = child;
  }
  for (const auto& leaf : leaves) {
    int file = openat(fd, leaf.first.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0) << leaf.first << ": " << std::strerror(errno);
    WriteAll(file, leaf.second);
    close(file);
    SetStamp(fd, leaf.first.c_str(), kBaseTime);
  }
  close(fd);
}

// Counts how many directories called name lie inside one another below path, the counterpart of
// MakeChain. A link ends the count, and the leaf is looked for where it ended.
int EndToEndTest::ChainDepth(const std::string& path, const std::string& name,
                             const std::string& leafName, std::string* leafContents) const {
  int fd = open(Join(root_, path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int depth = 0;
  while (fd >= 0) {
    int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      break;
    }
    close(fd);
    fd = child;
    ++depth;
  }
  *leafContents = "<missing>";
  if (fd >= 0) {
    int leaf = openat(fd, leafName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (leaf >= 0) {
      *leafContents = ReadAll(leaf);
      close(leaf);
    }
    close(fd);
  }
  return depth;
}

// Gives "<missing>" whenever the file cannot be opened, which includes a link in its place and a
// file without read permission.
std::string EndToEndTest::ReadContents(const std::string& path) const {
  int fd = open(Join(root_, path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return "<missing>";
  }
  std::string contents = ReadAll(fd);
  close(fd);
  return contents;
}

bool EndToEndTest::Exists(const std::string& path) const {
  struct stat status;
  // lstat looks at the entry itself, so a link that leads nowhere exists too.
  return lstat(Join(root_, path).c_str(), &status) == 0;
}

// Keys are relative to path, not to the test's folder. A directory that cannot be opened gives an
// empty tree, the same as an empty one.
Tree EndToEndTest::Snapshot(const std::string& path) const {
  Tree tree;
  int fd = open(Join(root_, path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    SnapshotAt(fd, "", &tree);
    close(fd);
  }
  return tree;
}

void EndToEndTest::GiveToOrdinaryUser() {
  if (geteuid() != 0) {
    return;
  }
  // Walks the folder with descriptors, so that trees below the path limit are handed over too.
  std::function<void(int)> give = [&give](int directoryFd) {
    for (const std::string& name : NamesIn(directoryFd)) {
      fchownat(directoryFd, name.c_str(), kOrdinaryUser, kOrdinaryGroup, AT_SYMLINK_NOFOLLOW);
      int child =
          openat(directoryFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) {
        give(child);
        close(child);
      }
    }
  };
  // The walk covers only what lies inside, and mkdtemp made the folder itself accessible to its
  // owner alone.
  ASSERT_EQ(chown(root_.c_str(), kOrdinaryUser, kOrdinaryGroup), 0) << std::strerror(errno);
  int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  give(fd);
  close(fd);
}

// The switch of user cannot be undone, so a child tries it and reports by exit status which step
// failed. reason is written only when the answer is false.
bool EndToEndTest::OrdinaryUserAvailable(std::string* reason) {
  if (geteuid() != 0) {
    return true;  // the tests already run as an ordinary user
  }
  const std::string binary = Binary();
  // For "/tmp/tandrel-e2e-abc" this is "/tmp". The folder itself may still belong to root at this
  // point, so only the way to it is tested.
  const std::string parent = root_.substr(0, root_.rfind('/'));
  pid_t child = fork();
  if (child < 0) {
    *reason = "cannot fork";
    return false;
  }
  if (child == 0) {
    if (!DropToOrdinaryUser()) {
      _exit(1);
    }
    if (access(binary.c_str(), X_OK) != 0) {
      _exit(2);
    }
    if (access(parent.c_str(), X_OK) != 0) {
      _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal counts as one that could not switch users.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  switch (code) {
    case 0:
      return true;
    case 1:
      *reason = "cannot switch to uid 65534";
      return false;
    case 2:
      *reason = "uid 65534 cannot execute " + binary;
      return false;
    default:
      *reason = "uid 65534 cannot reach " + parent;
      return false;
  }
}

RunResult EndToEndTest::Run(const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result = RunOnce(args, options);
  // The program writes a line before it does anything, so a run that failed without a single
  // byte of output never reached it: under a runner (Wine) the start itself can fail now and
  // then on a loaded machine. Such a start is tried again; the program's own results never are.
  for (int retry = 0; retry < 2 && UnderRunner() && options.outputTo.empty() &&
                      result.out.empty() && result.exitStatus != 0;
       ++retry) {
    result = RunOnce(args, options);
  }
  return result;
}

RunResult EndToEndTest::RunOnce(const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result;
  std::vector<std::string> words = RunnerWords();
  words.push_back(Binary());
  words.insert(words.end(), args.begin(), args.end());
  // The pointers lead into the strings in words, which must therefore stay unchanged until exec.
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(&word[0]);
  }
  argv.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];
  int inputPipe[2] = {-1, -1};
  // Close-on-exec keeps the program from inheriting the pipe ends themselves.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      (options.withFd3Pipe && pipe2(inputPipe, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  if (options.outputOnTerminal) {
    // The pseudo-terminal takes the place of the output pipe, master side at 0 and terminal side
    // at 1, so the code below treats both alike.
    close(outPipe[0]);
    close(outPipe[1]);
    outPipe[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char* terminal = nullptr;
    // Raw mode keeps the terminal from turning each "\n" into "\r\n", which would spoil the
    // comparison of the output.
    struct termios raw;
    if (outPipe[0] < 0 || grantpt(outPipe[0]) != 0 || unlockpt(outPipe[0]) != 0 ||
        (terminal = ptsname(outPipe[0])) == nullptr ||
        (outPipe[1] = open(terminal, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0 ||
        tcgetattr(outPipe[1], &raw) != 0 ||
        (cfmakeraw(&raw), tcsetattr(outPipe[1], TCSANOW, &raw)) != 0) {
      ADD_FAILURE() << "pseudo-terminal: " << std::strerror(errno);
      return result;
    }
  }
  const bool dropUser = options.ordinaryUser && geteuid() == 0;
  const std::string directory = root_;
  pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  if (child == 0) {
    // With the null device as standard input, a program that reads it meets the end at once
    // instead of waiting for a terminal.
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0) {
      ChildFail("redirect");
    }
    if (options.withFd3Pipe && dup2(inputPipe[0], 3) < 0) {
      ChildFail("fd 3");
    }
    // Replaces the pipe set up as standard output above. The file is opened before chdir, so a
    // relative path would start from the harness's own directory.
    if (!options.outputTo.empty()) {
      int output = open(options.outputTo.c_str(), O_WRONLY);
      if (output < 0 || dup2(output, 1) < 0) {
        ChildFail("output file");
      }
    }
    // From here relative arguments such as "src" mean the test's folder, and the program prints
    // them in that short form.
    if (chdir(directory.c_str()) != 0) {
      ChildFail("chdir");
    }
    umask(options.umask);
    // A negative limit means none is set; zero is a real limit, under which no file may grow at
    // all.
    if (options.fileSizeLimit >= 0) {
      struct rlimit limit;
      limit.rlim_cur = static_cast<rlim_t>(options.fileSizeLimit);
      limit.rlim_max = static_cast<rlim_t>(options.fileSizeLimit);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        ChildFail("setrlimit");
      }
    }
    if (options.stackLimit >= 0) {
      struct rlimit limit;
      limit.rlim_cur = static_cast<rlim_t>(options.stackLimit);
      limit.rlim_max = static_cast<rlim_t>(options.stackLimit);
      if (setrlimit(RLIMIT_STACK, &limit) != 0) {
        ChildFail("setrlimit");
      }
    }
    if (options.closeOutputAfterLines >= 0) {
      // An ignored signal stays ignored across exec. The default is restored so that writing to
      // the closed pipe has its usual effect, whatever the harness was started with.
      signal(SIGPIPE, SIG_DFL);
    }
    // Comes after the other preparations, which are thus still done with root's rights; only exec
    // and the program run as the ordinary user.
    if (dropUser && !DropToOrdinaryUser()) {
      ChildFail("switch user");
    }
    execvp(argv[0], argv.data());
    ChildFail(argv[0]);
  }
  // While the parent held a write end open, reading would never come to the end of the output and
  // the loop below would not finish.
  close(outPipe[1]);
  close(errPipe[1]);
  if (options.withFd3Pipe) {
    close(inputPipe[0]);
    // Written before any output is read, so the input should be small enough for the pipe to hold.
    // Closing the end afterwards lets the program see where the input stops.
    WriteAll(inputPipe[1], options.fd3Input);
    close(inputPipe[1]);
  }

  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  bool killed = false;
  std::size_t lineStart = 0;
  // Index 0 is standard output and 1 is standard error. poll passes over negative descriptors, so
  // a stream that has ended is marked with -1.
  struct pollfd watched[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int openPipes = 2;
  while (openPipes > 0) {
    // Waits a second at most, so that the deadline is looked at even when the program prints
    // nothing.
    int ready = poll(watched, 2, 1000);
    if (ready < 0 && errno != EINTR) {
      break;
    }
    // Killing does not leave the loop: what the program had already written is still read until
    // both streams end.
    if (std::chrono::steady_clock::now() > deadline && !killed) {
      kill(child, SIGKILL);
      killed = true;
      result.hung = true;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts as ready too, since only the read that follows shows that the stream has
      // ended.
      if (watched[i].fd < 0 || (watched[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      char block[65536];
      ssize_t got = read(watched[i].fd, block, sizeof(block));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      // An error ends the stream like an end of file does; on Linux, the master of a
      // pseudo-terminal reports an error once the other side is closed.
      if (got <= 0) {
        close(watched[i].fd);
        watched[i].fd = -1;
        --openPipes;
        continue;
      }
      std::string& sink = i == 0 ? result.out : result.err;
      sink.append(block, static_cast<std::size_t>(got));
      if (i == 0 && options.closeOutputAfterLines >= 0) {
        // Counts from the start of the output on each block. With a limit of 2, "a\nb\nc" gives
        // kept 4 and is cut to "a\nb\n"; a limit of 0 keeps nothing and closes at the first block.
        std::size_t kept = 0;
        int lines = 0;
        while (lines < options.closeOutputAfterLines &&
               (kept = result.out.find('\n', kept)) != std::string::npos) {
          ++kept;
          ++lines;
        }
        if (lines == options.closeOutputAfterLines) {
          result.out.resize(kept);
          close(watched[i].fd);
          watched[i].fd = -1;
          --openPipes;
          continue;
        }
      }
      if (i != 0 || !options.killAfterLine || killed) {
        continue;
      }
      std::size_t end;
      // Each complete line is passed on once, without its newline; an unfinished one waits for the
      // next block. The callback runs while the program goes on, so it can change files in the
      // middle of a run, and returning true kills the program.
      while (!killed && (end = result.out.find('\n', lineStart)) != std::string::npos) {
        std::string line = result.out.substr(lineStart, end - lineStart);
        lineStart = end + 1;
        if (options.killAfterLine(line)) {
          kill(child, SIGKILL);
          killed = true;
        }
      }
    }
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Only one of the two is filled in: an exit status for a run that ended by itself, or the number
  // of the signal that ended it.
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

void EndToEndTest::ExpectRun(const RunResult& result, const std::string& expectedOut,
                             int expectedStatus, const std::string& label) {
  EXPECT_FALSE(result.hung) << label << ": the run did not finish";
  EXPECT_EQ(result.signal, 0) << label;
  // Both texts would be printed on a failure, so their sizes are added before they are compared
  // with the limit.
  if (result.out.size() + expectedOut.size() <= kWholeOutputShown) {
    EXPECT_EQ(result.out, expectedOut) << label;
  } else if (result.out != expectedOut) {
    // Too long to show whole: show where the two first part, with the line it falls in.
    std::size_t at = 0;
    // Stops at the first differing byte, or at the end of the shorter text when that is the
    // beginning of the longer: "abc" and "abd" give 2.
    while (at < result.out.size() && at < expectedOut.size() && result.out[at] == expectedOut[at]) {
      ++at;
    }
    // Newlines before that byte are counted, plus one, so lines are numbered from 1.
    const std::size_t lineNumber =
        1 + std::count(expectedOut.begin(), expectedOut.begin() + at, '\n');
    // The excerpt begins up to 100 bytes before the difference and runs for 200, so both sides of
    // it can be seen.
    const std::size_t from = at > 100 ? at - 100 : 0;
    ADD_FAILURE() << label << ": output differs in line " << lineNumber << ", from byte " << at
                  << "\n  got:      \"..." << Escaped(result.out.substr(from, 200))
                  << "\"\n  expected: \"..." << Escaped(expectedOut.substr(from, 200)) << "\"";
  }
  EXPECT_EQ(result.err, "") << label;
  EXPECT_EQ(result.exitStatus, expectedStatus) << label;
}

}  // namespace e2e
