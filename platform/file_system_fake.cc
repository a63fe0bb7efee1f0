// The file-system services in memory, for unit tests: the same contract as the services of
// the operating system, over a tree that tests build, inspect and plant failures in.
#include "platform/file_system_fake.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <utility>

#include "platform/stamp.h"

namespace {

// Not among the codes that callers tell apart; returned for a handle the fake never gave out.
constexpr int kDosInvalidHandle = 6;

// 2020-06-15 12:00:00, the stamp of everything made before a test sets the clock.
constexpr FileStamp kDefaultClock = {12 << 11, (2020 - 1980) << 9 | 6 << 5 | 15};

// Every node, and every change to a file, gets a new number: the identity the fake reports.
std::uint64_t NewVersion() {
  static std::uint64_t last = 0;
  return ++last;
}

struct Node {
  std::uint64_t version = NewVersion();
  bool directory = false;
  bool readOnly = false;
  bool omitDots = false;
  FileStamp stamp = {0, 0};
  std::string contents;
  std::map<std::string, std::shared_ptr<Node>> children;  // byte order, as strcmp orders
};

// Both the POSIX separator and the platform's own separate names.
constexpr char kSeparators[] = {'/', kPathSeparator, '\0'};

// A path taken apart: its names, without empty ones and ".", with ".." taking one back; and
// the same names as written, ".." included.
struct SplitPath {
  std::vector<std::string> names;
  std::vector<std::string> written;
  bool trailingSeparator = false;

  std::string Key() const {
    std::string key;
    for (const std::string& name : names) {
      if (!key.empty()) {
        key.push_back('/');
      }
      key += name;
    }
    return key;
  }
};

SplitPath Split(const std::string& path) {
  SplitPath split;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(kSeparators, start);
    if (end == std::string::npos) {
      end = path.size();
    }
    std::string name = path.substr(start, end - start);
    if (!name.empty() && name != ".") {
      split.written.push_back(name);
    }
    if (name == "..") {
      if (!split.names.empty()) {
        split.names.pop_back();
      }
    } else if (!name.empty() && name != ".") {
      split.names.push_back(name);
    }
    start = end + 1;
  }
  split.trailingSeparator = !path.empty() && (path.back() == '/' || path.back() == kPathSeparator);
  return split;
}

std::string KeyOf(const std::string& path) { return Split(path).Key(); }

struct SearchEntry {
  std::string name;
  unsigned char attribute;
  FileStamp stamp;
  std::uint32_t size;
  FileIdentity identity;
  unsigned char roots;
  StampClock clock;
};

struct Search {
  std::vector<SearchEntry> entries;
  std::size_t next = 0;
  std::size_t limit = 0;  // entries that the search delivers before find next fails
};

struct Handle {
  bool replacement = false;
  std::shared_ptr<Node> node;
  std::string key;  // the normalised path of the file, or of the target of a replacement
  std::size_t position = 0;
  platform::ReplaceMode mode = platform::ReplaceMode::kAdd;
  FileIdentity seenTarget = 0;
  bool stampSet = false;
};

std::shared_ptr<Node> NewDirectoryNode(FileStamp stamp) {
  auto node = std::make_shared<Node>();
  node->directory = true;
  node->stamp = stamp;
  return node;
}

struct State {
  std::shared_ptr<Node> root = NewDirectoryNode(kDefaultClock);
  FileStamp clock = kDefaultClock;
  int lastDosError = 0;

  std::map<std::uint32_t, Search> searches;
  std::uint32_t nextSearchId = 1;
  std::map<int, Handle> handles;
  int nextHandle = 5;

  bool confined = false;
  std::vector<std::vector<std::string>> roots;  // as SplitPath::written holds them
  std::shared_ptr<Node> rootNodes[2];           // the directories at the roots' paths
  int confinementError = 0;

  std::set<void*> liveBlocks;
  std::size_t allocationCalls = 0;
  int failAllocationCountdown = 0;
  std::size_t failAllocationSize = 0;
  std::size_t serviceAllocationCalls = 0;
  int failServiceAllocationCountdown = 0;

  std::map<std::string, int> findFirstErrors;
  std::map<std::string, std::size_t> searchLimits;
  std::set<std::string> makeDirectoryFailures;
  std::set<std::string> openFailures;
  std::map<std::string, std::size_t> readLimits;
  std::map<std::string, std::size_t> writeLimits;
  std::set<std::string> getStampFailures;
  std::set<std::string> setStampFailures;
  std::set<std::string> commitFailures;
  std::set<std::string> stampLostOnCommit;
  std::map<std::string, std::string> changesDuringRead;
  std::map<std::string, int> zonelessFat;  // key of the top: the mount's offset in minutes

  bool flushChangesFails = false;

  std::vector<std::string> madeDirectories;
  std::vector<std::string> replacedFiles;
  std::vector<std::size_t> flushes;
  std::size_t unflushedChanges = 0;
  std::vector<std::string> searchPatterns;
  std::vector<std::size_t> readRequests;
};

State& Fake() {
  static State* state = new State;
  return *state;
}

// Blocks allocated before the last reset: still valid to release, no longer counted.
std::set<void*>& EarlierBlocks() {
  static auto* blocks = new std::set<void*>;
  return *blocks;
}

int FailWith(int dosError) {
  Fake().lastDosError = dosError;
  return -1;
}

// Runs the body of a service that allocates. When the failing allocator refuses the service
// its memory (FakeFailServiceAllocation), the service does nothing and fails with DOS error 8;
// so it does when the memory cannot be had while the body runs.
template <typename Body>
auto WithMemory(Body body) -> decltype(body()) {
  State& fake = Fake();
  ++fake.serviceAllocationCalls;
  if (fake.failServiceAllocationCountdown > 0 && --fake.failServiceAllocationCountdown == 0) {
    return FailWith(kDosNotEnoughMemory);
  }
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return FailWith(kDosNotEnoughMemory);
  }
}

// 0 when a service may use `split`; otherwise the DOS error it fails with. While the services
// are confined, a path must lie at or below one of the roots, and below its root no component
// may be "..": the real services refuse such a component as one that is not there (3), and a
// path outside both trees is refused the same way, so that a test sees any call that would
// leave them. Roots whose record could not be made refuse every path with that error.
int ConfinementError(const SplitPath& split) {
  const State& fake = Fake();
  if (!fake.confined) {
    return 0;
  }
  if (fake.confinementError != 0) {
    return fake.confinementError;
  }
  for (const std::vector<std::string>& root : fake.roots) {
    if (root.size() > split.written.size() ||
        !std::equal(root.begin(), root.end(), split.written.begin())) {
      continue;
    }
    if (std::find(split.written.begin() + static_cast<std::ptrdiff_t>(root.size()),
                  split.written.end(), "..") == split.written.end()) {
      return 0;
    }
  }
  return kDosPathNotFound;
}

// The node at `names`, or null with the DOS error that a missing path (2) or a path through
// something that is not a directory (3) gives.
std::shared_ptr<Node> Resolve(const std::vector<std::string>& names, std::size_t count,
                              int* dosError) {
  std::shared_ptr<Node> node = Fake().root;
  for (std::size_t i = 0; i < count; ++i) {
    if (!node->directory) {
      *dosError = kDosPathNotFound;
      return nullptr;
    }
    auto found = node->children.find(names[i]);
    if (found == node->children.end()) {
      *dosError = kDosFileNotFound;
      return nullptr;
    }
    node = found->second;
  }
  return node;
}

std::shared_ptr<Node> Resolve(const SplitPath& split, int* dosError) {
  std::shared_ptr<Node> node = Resolve(split.names, split.names.size(), dosError);
  if (node != nullptr && split.trailingSeparator && !node->directory) {
    *dosError = kDosPathNotFound;
    return nullptr;
  }
  return node;
}

// The directory that holds the last name of `split`, or null with a DOS error.
std::shared_ptr<Node> ResolveParent(const SplitPath& split, int* dosError) {
  if (split.names.empty()) {
    *dosError = kDosAccessDenied;
    return nullptr;
  }
  std::shared_ptr<Node> parent = Resolve(split.names, split.names.size() - 1, dosError);
  if (parent != nullptr && !parent->directory) {
    *dosError = kDosPathNotFound;
    return nullptr;
  }
  return parent;
}

// The directory at `names`, made with its parents where missing or not a directory.
std::shared_ptr<Node> MakeDirectories(const std::vector<std::string>& names, std::size_t count) {
  std::shared_ptr<Node> node = Fake().root;
  for (std::size_t i = 0; i < count; ++i) {
    std::shared_ptr<Node>& child = node->children[names[i]];
    if (child == nullptr || !child->directory) {
      child = NewDirectoryNode(Fake().clock);
    }
    node = child;
  }
  return node;
}

// The entry `name` for `node`; with `markRoots`, it tells which roots of the pair it is.
SearchEntry EntryFor(const std::string& name, const Node& node, bool markRoots) {
  SearchEntry entry;
  entry.name = name;
  entry.attribute = node.directory ? kAttrDirectory : node.readOnly ? kAttrReadOnly : 0;
  entry.stamp = node.stamp;
  entry.size = static_cast<std::uint32_t>(node.contents.size());
  entry.identity = node.version;
  entry.roots = 0;
  const unsigned char bits[2] = {kFirstRoot, kSecondRoot};
  for (int i = 0; i < 2 && markRoots; ++i) {
    if (Fake().rootNodes[i].get() == &node) {
      entry.roots |= bits[i];
    }
  }
  return entry;
}

void StoreSearchId(FindRecord* record, std::uint32_t id) {
  std::memcpy(record->searchState, &id, sizeof(id));
}

std::uint32_t LoadSearchId(const FindRecord* record) {
  std::uint32_t id = 0;
  std::memcpy(&id, record->searchState, sizeof(id));
  return id;
}

// How the stamp of the file at `key` reads: a wall clock below a FAT without a zone.
StampClock ClockForKey(const std::string& key) {
  StampClock clock;
  for (const auto& fat : Fake().zonelessFat) {
    const std::string& top = fat.first;
    if (top.empty() || key == top || key.compare(0, top.size() + 1, top + "/") == 0) {
      clock.wallClock = true;
      clock.mountOffsetMinutes = static_cast<std::int16_t>(fat.second);
    }
  }
  return clock;
}

void FillRecord(const SearchEntry& entry, FindRecord* record) {
  record->attribute = entry.attribute;
  record->time = entry.stamp.time;
  record->date = entry.stamp.date;
  record->size = entry.size;
  StoreRecordIdentity(record, entry.identity);
  record->searchState[kRootsOffset] = entry.roots;
  StoreRecordClock(record->searchState, entry.clock);
  std::memcpy(record->name, entry.name.c_str(), entry.name.size() + 1);
}

Handle* FindHandle(int handle) {
  auto found = Fake().handles.find(handle);
  return found == Fake().handles.end() ? nullptr : &found->second;
}

// Opens the file at `path`; `confined` when the open keeps to the confined trees.
int OpenFile(const char* path, bool confined) {
  SplitPath split = Split(path);
  int refused = confined ? ConfinementError(split) : 0;
  if (refused != 0) {
    return FailWith(refused);
  }
  if (Fake().openFailures.count(split.Key()) != 0) {
    return FailWith(kDosAccessDenied);
  }
  int dosError = 0;
  std::shared_ptr<Node> node = Resolve(split, &dosError);
  if (node == nullptr) {
    return FailWith(dosError);
  }
  if (node->directory) {
    return FailWith(kDosAccessDenied);
  }
  Handle handle;
  handle.node = node;
  handle.key = split.Key();
  int number = Fake().nextHandle;
  Fake().handles.emplace(number, std::move(handle));
  ++Fake().nextHandle;
  return number;
}

}  // namespace

void FakeReset() {
  State& old = Fake();
  // Bound directories may make loops, which would keep their nodes alive: every directory
  // lets go of its entries first.
  std::vector<Node*> pending = {old.root.get()};
  std::set<Node*> seen = {old.root.get()};
  while (!pending.empty()) {
    Node* node = pending.back();
    pending.pop_back();
    for (const auto& child : node->children) {
      if (seen.insert(child.second.get()).second) {
        pending.push_back(child.second.get());
      }
    }
  }
  std::vector<std::shared_ptr<Node>> keep;  // released only once no loop holds them
  for (Node* node : seen) {
    for (auto& child : node->children) {
      keep.push_back(child.second);
    }
    node->children.clear();
  }
  EarlierBlocks().insert(old.liveBlocks.begin(), old.liveBlocks.end());
  old = State();
}

void FakeFailAllocation(int nth) { Fake().failAllocationCountdown = nth; }

void FakeFailServiceAllocation(int nth) { Fake().failServiceAllocationCountdown = nth; }

std::size_t FakeServiceAllocationCalls() { return Fake().serviceAllocationCalls; }

std::size_t FakeLiveAllocations() { return Fake().liveBlocks.size(); }

void FakeAddDirectory(const std::string& path) {
  SplitPath split = Split(path);
  MakeDirectories(split.names, split.names.size());
}

void FakeAddFile(const std::string& path, const std::string& contents, FileStamp stamp,
                 bool readOnly) {
  SplitPath split = Split(path);
  if (split.names.empty()) {
    std::fprintf(stderr, "FakeAddFile: no file name in \"%s\"\n", path.c_str());
    std::abort();
  }
  std::shared_ptr<Node> parent = MakeDirectories(split.names, split.names.size() - 1);
  auto file = std::make_shared<Node>();
  file->contents = contents;
  file->stamp = stamp;
  file->readOnly = readOnly;
  parent->children[split.names.back()] = file;
}

void FakeBindDirectory(const std::string& path, const std::string& at) {
  int dosError = 0;
  std::shared_ptr<Node> node = Resolve(Split(path), &dosError);
  SplitPath split = Split(at);
  if (node == nullptr || !node->directory || split.names.empty()) {
    std::fprintf(stderr, "FakeBindDirectory: no directory \"%s\" to bind at \"%s\"\n",
                 path.c_str(), at.c_str());
    std::abort();
  }
  MakeDirectories(split.names, split.names.size() - 1)->children[split.names.back()] = node;
}

void FakeRemove(const std::string& path) {
  SplitPath split = Split(path);
  int dosError = 0;
  std::shared_ptr<Node> parent = ResolveParent(split, &dosError);
  if (parent != nullptr) {
    parent->children.erase(split.names.back());
  }
}

void FakeSetClock(FileStamp stamp) { Fake().clock = stamp; }

void FakeMountZonelessFat(const std::string& path, int mountOffsetMinutes) {
  Fake().zonelessFat[KeyOf(path)] = mountOffsetMinutes;
}

void FakeOmitDots(const std::string& path) {
  SplitPath split = Split(path);
  MakeDirectories(split.names, split.names.size())->omitDots = true;
}

bool FakeIsFile(const std::string& path) {
  int dosError = 0;
  std::shared_ptr<Node> node = Resolve(Split(path), &dosError);
  return node != nullptr && !node->directory;
}

bool FakeIsDirectory(const std::string& path) {
  int dosError = 0;
  std::shared_ptr<Node> node = Resolve(Split(path), &dosError);
  return node != nullptr && node->directory;
}

std::string FakeContents(const std::string& path) {
  int dosError = 0;
  std::shared_ptr<Node> node = Resolve(Split(path), &dosError);
  return node != nullptr && !node->directory ? node->contents : std::string();
}

FileStamp FakeStampOf(const std::string& path) {
  int dosError = 0;
  std::shared_ptr<Node> node = Resolve(Split(path), &dosError);
  return node != nullptr ? node->stamp : FileStamp{0, 0};
}

FileIdentity FakeIdentityOf(const std::string& path) {
  int dosError = 0;
  std::shared_ptr<Node> node = Resolve(Split(path), &dosError);
  return node != nullptr ? node->version : 0;
}

std::vector<std::string> FakeNamesIn(const std::string& path) {
  std::vector<std::string> names;
  int dosError = 0;
  std::shared_ptr<Node> node = Resolve(Split(path), &dosError);
  if (node != nullptr) {
    for (const auto& child : node->children) {
      names.push_back(child.first);
    }
  }
  return names;
}

const std::vector<std::string>& FakeMadeDirectories() { return Fake().madeDirectories; }

const std::vector<std::string>& FakeReplacedFiles() { return Fake().replacedFiles; }

const std::vector<std::size_t>& FakeFlushes() { return Fake().flushes; }

std::size_t FakeUnflushedChanges() { return Fake().unflushedChanges; }

const std::vector<std::string>& FakeSearchPatterns() { return Fake().searchPatterns; }

const std::vector<std::size_t>& FakeReadRequests() { return Fake().readRequests; }

std::size_t FakeAllocationCalls() { return Fake().allocationCalls; }

std::size_t FakeOpenHandles() { return Fake().handles.size(); }

std::size_t FakeOpenSearches() { return Fake().searches.size(); }

void FakeFailFindFirst(const std::string& path, int dosError) {
  Fake().findFirstErrors[KeyOf(path)] = dosError;
}

void FakeEndSearchAfter(const std::string& path, int entries) {
  Fake().searchLimits[KeyOf(path)] = static_cast<std::size_t>(entries);
}

void FakeFailAllocationsOfSize(std::size_t size) { Fake().failAllocationSize = size; }

void FakeFailMakeDirectory(const std::string& path) {
  Fake().makeDirectoryFailures.insert(KeyOf(path));
}

void FakeFailOpen(const std::string& path) { Fake().openFailures.insert(KeyOf(path)); }

void FakeFailRead(const std::string& path, std::size_t bytesBeforeError) {
  Fake().readLimits[KeyOf(path)] = bytesBeforeError;
}

void FakeFailWrite(const std::string& targetPath, std::size_t bytesThatFit) {
  Fake().writeLimits[KeyOf(targetPath)] = bytesThatFit;
}

void FakeFailGetStamp(const std::string& path) { Fake().getStampFailures.insert(KeyOf(path)); }

void FakeFailSetStamp(const std::string& path) { Fake().setStampFailures.insert(KeyOf(path)); }

void FakeFailCommit(const std::string& targetPath) {
  Fake().commitFailures.insert(KeyOf(targetPath));
}

void FakeFailFlushChanges() { Fake().flushChangesFails = true; }

void FakeLoseStampOnCommit(const std::string& targetPath) {
  Fake().stampLostOnCommit.insert(KeyOf(targetPath));
}

void FakeChangeDuringRead(const std::string& path, const std::string& contents) {
  Fake().changesDuringRead[KeyOf(path)] = contents;
}

// --- The services.

int platform::GetLastDosError() { return Fake().lastDosError; }

void platform::StartPlatform(int* /*argc*/, char*** /*argv*/) {}

void platform::ConfineToTrees(const char* firstRoot, const char* secondRoot) {
  platform::EndConfinement();
  State& fake = Fake();
  fake.confined = true;
  int error = WithMemory([&] {
    const char* given[2] = {firstRoot, secondRoot};
    for (int i = 0; i < 2; ++i) {
      const char* root = given[i];
      if (root != nullptr) {
        fake.roots.push_back(Split(root).written);
        int dosError = 0;
        std::shared_ptr<Node> node = Resolve(Split(root), &dosError);
        if (node != nullptr && node->directory) {
          fake.rootNodes[i] = node;
        }
      }
    }
    return 0;
  });
  if (error != 0) {
    fake.roots.clear();
    fake.confinementError = platform::GetLastDosError();
  }
}

void platform::EndConfinement() {
  State& fake = Fake();
  fake.confined = false;
  fake.roots.clear();
  fake.rootNodes[0] = nullptr;
  fake.rootNodes[1] = nullptr;
  fake.confinementError = 0;
}

int platform::FindFirst(const char* pattern, FindRecord* record, unsigned char /*attributeMask*/) {
  std::memset(record->searchState, 0, sizeof(record->searchState));
  return WithMemory([&] {
    State& fake = Fake();
    fake.searchPatterns.push_back(pattern);
    std::string text(pattern);
    std::size_t separator = text.find_last_of(kSeparators);
    std::string last = separator == std::string::npos ? text : text.substr(separator + 1);
    if (last != "*.*") {
      return FailWith(kDosGeneralFailure);  // the services list whole directories only
    }
    std::string directory = separator == std::string::npos ? "" : text.substr(0, separator + 1);
    SplitPath split = Split(directory);
    int refused = ConfinementError(split);
    if (refused != 0) {
      return FailWith(refused);
    }
    auto planted = fake.findFirstErrors.find(split.Key());
    if (planted != fake.findFirstErrors.end()) {
      return FailWith(planted->second);
    }
    int dosError = 0;
    std::shared_ptr<Node> node = Resolve(split, &dosError);
    if (node == nullptr) {
      return FailWith(dosError);
    }
    if (!node->directory) {
      return FailWith(kDosPathNotFound);
    }
    Search search;
    if (!node->omitDots) {
      int parentError = 0;
      std::shared_ptr<Node> parent =
          split.names.empty() ? node : Resolve(split.names, split.names.size() - 1, &parentError);
      search.entries.push_back(EntryFor(".", *node, false));
      search.entries.push_back(EntryFor("..", *parent, false));
    }
    for (const auto& child : node->children) {
      if (child.first.size() < kFindNameSize) {
        search.entries.push_back(EntryFor(child.first, *child.second, true));
        if (!child.second->directory) {
          const std::string directoryKey = split.Key();
          search.entries.back().clock =
              ClockForKey(directoryKey.empty() ? child.first : directoryKey + "/" + child.first);
        }
      }
    }
    if (search.entries.empty()) {
      return FailWith(kDosNoMoreFiles);
    }
    std::sort(search.entries.begin(), search.entries.end(),
              [](const SearchEntry& left, const SearchEntry& right) {
                return std::strcmp(left.name.c_str(), right.name.c_str()) < 0;
              });
    search.limit = search.entries.size();
    auto limit = fake.searchLimits.find(split.Key());
    if (limit != fake.searchLimits.end()) {
      search.limit = std::min(search.limit, std::max<std::size_t>(limit->second, 1));
    }
    std::uint32_t id = fake.nextSearchId;
    fake.searches.emplace(id, std::move(search));
    ++fake.nextSearchId;
    FillRecord(fake.searches[id].entries[0], record);
    fake.searches[id].next = 1;
    StoreSearchId(record, id);
    return 0;
  });
}

int platform::FindNext(FindRecord* record) {
  State& fake = Fake();
  auto found = fake.searches.find(LoadSearchId(record));
  if (found == fake.searches.end()) {
    return FailWith(kDosNoMoreFiles);
  }
  Search& search = found->second;
  if (search.next >= search.limit) {
    fake.searches.erase(found);
    StoreSearchId(record, 0);
    return FailWith(kDosNoMoreFiles);
  }
  FillRecord(search.entries[search.next++], record);
  return 0;
}

void platform::FindClose(FindRecord* record) {
  Fake().searches.erase(LoadSearchId(record));
  StoreSearchId(record, 0);
}

int platform::FindRemaining(const FindRecord& record, std::size_t* entries,
                            std::size_t* nameBytes) {
  State& fake = Fake();
  auto found = fake.searches.find(LoadSearchId(&record));
  if (found == fake.searches.end() || found->second.next == 0) {
    return FailWith(kDosNoMoreFiles);
  }
  const Search& search = found->second;
  *entries = search.limit - search.next + 1;
  *nameBytes = 0;
  for (std::size_t i = search.next - 1; i < search.limit; ++i) {
    *nameBytes += search.entries[i].name.size();
  }
  return 0;
}

int platform::MakeDirectory(const char* path, const char* /*sourcePath*/) {
  return WithMemory([&] {
    SplitPath split = Split(path);
    State& fake = Fake();
    int refused = ConfinementError(split);
    if (refused != 0) {
      return FailWith(refused);
    }
    if (fake.makeDirectoryFailures.count(split.Key()) != 0) {
      return FailWith(kDosAccessDenied);
    }
    int dosError = 0;
    std::shared_ptr<Node> parent = ResolveParent(split, &dosError);
    if (parent == nullptr) {
      return FailWith(dosError);
    }
    if (parent->children.count(split.names.back()) != 0) {
      return FailWith(kDosAccessDenied);
    }
    // What can fail for memory comes before the directory is made.
    std::string made(path);
    fake.madeDirectories.reserve(fake.madeDirectories.size() + 1);
    parent->children.emplace(split.names.back(), NewDirectoryNode(fake.clock));
    fake.madeDirectories.push_back(std::move(made));
    ++fake.unflushedChanges;
    return 0;
  });
}

int platform::OpenRegularNoFollow(const char* path) {
  return WithMemory([&] { return OpenFile(path, true); });
}

// The one service that is not kept to the confined trees (it opens the options file).
int platform::OpenFollowingLinks(const char* path) {
  return WithMemory([&] { return OpenFile(path, false); });
}

long platform::ReadFile(int handle, void* buffer, std::size_t count) {
  return WithMemory([&]() -> long {
    State& fake = Fake();
    fake.readRequests.push_back(count);
    Handle* open = FindHandle(handle);
    if (open == nullptr || open->replacement) {
      return FailWith(kDosReadFault);
    }
    std::size_t end = open->node->contents.size();
    auto limit = fake.readLimits.find(open->key);
    if (limit != fake.readLimits.end()) {
      if (open->position >= limit->second && open->position < end) {
        return FailWith(kDosReadFault);
      }
      end = std::min(end, limit->second);
    }
    std::size_t got = open->position < end ? std::min(count, end - open->position) : 0;
    std::memcpy(buffer, open->node->contents.data() + open->position, got);
    open->position += got;
    auto change = fake.changesDuringRead.find(open->key);
    if (change != fake.changesDuringRead.end()) {
      // Someone else writes the file while it is read.
      open->node->contents = change->second;
      open->node->version = NewVersion();
      fake.changesDuringRead.erase(change);
    }
    return static_cast<long>(got);
  });
}

long platform::WriteFile(int handle, const void* buffer, std::size_t count) {
  return WithMemory([&]() -> long {
    State& fake = Fake();
    Handle* open = FindHandle(handle);
    if (open == nullptr || !open->replacement) {
      return FailWith(kDosAccessDenied);
    }
    std::string& contents = open->node->contents;
    std::size_t room = count;
    auto limit = fake.writeLimits.find(open->key);
    if (limit != fake.writeLimits.end()) {
      room = contents.size() < limit->second ? limit->second - contents.size() : 0;
    }
    contents.append(static_cast<const char*>(buffer), std::min(count, room));
    open->node->stamp = fake.clock;
    open->node->version = NewVersion();
    if (room < count) {
      return FailWith(kDosWriteFault);
    }
    return static_cast<long>(count);
  });
}

int platform::CloseFile(int handle) {
  Handle* open = FindHandle(handle);
  if (open == nullptr || open->replacement) {
    // A replacement ends only by its commit or its abandonment.
    return FailWith(kDosInvalidHandle);
  }
  Fake().handles.erase(handle);
  return 0;
}

int platform::GetFileIdentity(int handle, FileIdentity* identity) {
  Handle* open = FindHandle(handle);
  if (open == nullptr) {
    return FailWith(kDosInvalidHandle);
  }
  *identity = open->node->version;
  return 0;
}

int platform::GetFileStamp(int handle, FileStamp* stamp) {
  Handle* open = FindHandle(handle);
  if (open == nullptr) {
    return FailWith(kDosInvalidHandle);
  }
  if (Fake().getStampFailures.count(open->key) != 0) {
    return FailWith(kDosAccessDenied);
  }
  const StampClock clock = ClockForKey(open->key);
  *stamp = clock.wallClock ? StampFromTime(LocalReading(open->node->stamp)) : open->node->stamp;
  return 0;
}

int platform::SetFileStamp(int handle, const FileStamp& stamp) {
  Handle* open = FindHandle(handle);
  if (open == nullptr) {
    return FailWith(kDosInvalidHandle);
  }
  if (Fake().setStampFailures.count(open->key) != 0) {
    return FailWith(kDosAccessDenied);
  }
  const StampClock clock = ClockForKey(open->key);
  open->node->stamp = clock.wallClock ? LocalWallClock(TimeFromStamp(stamp)) : stamp;
  open->node->version = NewVersion();
  open->stampSet = open->replacement;
  return 0;
}

// The entry `name` of `parent`, found as the platform's file systems find it: where they
// ignore case, an entry whose name differs only in ASCII case serves when none has it exactly.
static std::map<std::string, std::shared_ptr<Node>>::const_iterator FindChild(
    const Node& parent, const std::string& name) {
  auto found = parent.children.find(name);
  if (found != parent.children.end() || !kNamesIgnoreCase) {
    return found;
  }
  auto folded = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  return std::find_if(parent.children.begin(), parent.children.end(), [&](const auto& child) {
    return std::equal(child.first.begin(), child.first.end(), name.begin(), name.end(),
                      [&](char a, char b) { return folded(a) == folded(b); });
  });
}

// True when the entry `name` of `parent` is still the writable file whose identity is `seen`
// (0: any writable file).
static bool IsSeenTarget(const Node& parent, const std::string& name, FileIdentity seen) {
  auto existing = FindChild(parent, name);
  return existing != parent.children.end() && !existing->second->directory &&
         !existing->second->readOnly && (seen == 0 || existing->second->version == seen);
}

int platform::BeginReplacement(const char* targetPath, int sourceHandle, platform::ReplaceMode mode,
                               FileIdentity seenTarget) {
  return WithMemory([&] {
    Handle* source = FindHandle(sourceHandle);
    if (source == nullptr || source->replacement) {
      return FailWith(kDosInvalidHandle);
    }
    SplitPath split = Split(targetPath);
    int refused = ConfinementError(split);
    if (refused != 0) {
      return FailWith(refused);
    }
    int dosError = 0;
    std::shared_ptr<Node> parent = ResolveParent(split, &dosError);
    if (parent == nullptr) {
      return FailWith(dosError);
    }
    if (mode == platform::ReplaceMode::kUpdate &&
        !IsSeenTarget(*parent, split.names.back(), seenTarget)) {
      return FailWith(kDosAccessDenied);
    }
    Handle handle;
    handle.replacement = true;
    handle.node = std::make_shared<Node>();
    handle.node->stamp = Fake().clock;
    handle.key = split.Key();
    handle.mode = mode;
    handle.seenTarget = seenTarget;
    int number = Fake().nextHandle;
    Fake().handles.emplace(number, std::move(handle));
    ++Fake().nextHandle;
    return number;
  });
}

int platform::CommitReplacement(int handle, const char* targetPath) {
  State& fake = Fake();
  Handle* open = FindHandle(handle);
  if (open == nullptr || !open->replacement) {
    return FailWith(kDosAccessDenied);
  }
  // The replacement ends here, whether it takes its place or not.
  Handle replacement = std::move(*open);
  fake.handles.erase(handle);
  return WithMemory([&] {
    SplitPath split = Split(targetPath);
    int refused = ConfinementError(split);
    if (refused != 0) {
      return FailWith(refused);
    }
    if (fake.commitFailures.count(split.Key()) != 0) {
      return FailWith(kDosWriteFault);
    }
    int dosError = 0;
    std::shared_ptr<Node> parent = ResolveParent(split, &dosError);
    if (parent == nullptr) {
      return FailWith(dosError);
    }
    if (replacement.mode == platform::ReplaceMode::kUpdate
            ? !IsSeenTarget(*parent, split.names.back(), replacement.seenTarget)
            : parent->children.count(split.names.back()) != 0) {
      return FailWith(kDosAccessDenied);
    }
    // An update keeps the spelling of the name it replaces. What can fail for memory comes
    // before the file takes its place.
    auto replaced = FindChild(*parent, split.names.back());
    std::string name = replaced != parent->children.end() ? replaced->first : split.names.back();
    std::string committed(targetPath);
    fake.replacedFiles.reserve(fake.replacedFiles.size() + 1);
    auto existing = parent->children.find(name);
    if (existing != parent->children.end()) {
      existing->second = replacement.node;
    } else {
      parent->children.emplace(std::move(name), replacement.node);
    }
    fake.replacedFiles.push_back(std::move(committed));
    ++fake.unflushedChanges;
    if (replacement.stampSet && fake.stampLostOnCommit.count(split.Key()) != 0) {
      replacement.node->stamp = fake.clock;
      return 1;
    }
    return 0;
  });
}

void platform::AbandonReplacement(int handle) { Fake().handles.erase(handle); }

int platform::FlushChanges() {
  State& fake = Fake();
  fake.flushes.push_back(fake.unflushedChanges);
  if (fake.flushChangesFails) {
    return FailWith(kDosWriteFault);
  }
  fake.unflushedChanges = 0;
  return 0;
}

void* platform::AllocateMemory(std::size_t size) {
  State& fake = Fake();
  ++fake.allocationCalls;
  if (fake.failAllocationCountdown > 0 && --fake.failAllocationCountdown == 0) {
    fake.lastDosError = kDosNotEnoughMemory;
    return nullptr;
  }
  if (fake.failAllocationSize != 0 && size == fake.failAllocationSize) {
    fake.lastDosError = kDosNotEnoughMemory;
    return nullptr;
  }
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    fake.lastDosError = kDosNotEnoughMemory;
    return nullptr;
  }
  try {
    fake.liveBlocks.insert(block);
  } catch (const std::bad_alloc&) {
    std::free(block);
    fake.lastDosError = kDosNotEnoughMemory;
    return nullptr;
  }
  return block;
}

void platform::ReleaseMemory(void* block) {
  if (block == nullptr) {
    return;
  }
  if (Fake().liveBlocks.erase(block) == 0 && EarlierBlocks().erase(block) == 0) {
    std::fprintf(stderr, "ReleaseMemory: %p was not allocated or is already released\n", block);
    std::abort();
  }
  std::free(block);
}

// The fake's directories match names the way FindChild does: ignoring case where the
// platform's file systems do.
bool platform::NamesIgnoreCaseAlong(const char* /*outerRoot*/, const char* /*relative*/) {
  return kNamesIgnoreCase;
}

// The fake has no links, so a directory is found by its node along the inner root's names.
int platform::FindNestedRoot(const char* outerRoot, const char* innerRoot, char* relative,
                             std::size_t capacity) {
  int dosError = 0;
  SplitPath inner = Split(innerRoot);
  std::shared_ptr<Node> outer = Resolve(Split(outerRoot), &dosError);
  std::shared_ptr<Node> innerNode = Resolve(inner, &dosError);
  if (outer == nullptr || innerNode == nullptr || !outer->directory || !innerNode->directory) {
    return -1;
  }
  for (std::size_t level = inner.names.size() + 1; level-- > 0;) {
    if (Resolve(inner.names, level, &dosError) != outer) {
      continue;
    }
    if (level == inner.names.size()) {
      return 2;
    }
    std::string joined;
    for (std::size_t i = level; i < inner.names.size(); ++i) {
      joined += (i == level ? "" : std::string(1, kPathSeparator)) + inner.names[i];
    }
    if (joined.size() + 1 > capacity) {
      return -1;
    }
    std::memcpy(relative, joined.c_str(), joined.size() + 1);
    return 1;
  }
  return 0;
}
