#include "reconcile/target_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/file_system_fake.h"
#include "reconcile/test_lists.h"
#include "tests/test_util.h"

namespace {

constexpr FileStamp kMid = {0x5000, 0x5021};

using TargetLookupTest = FakeTest;

TEST_F(TargetLookupTest, FindEntryLeavesAFoldedMatchToOneSourceEntry) {
  // Each source entry of `sources` is looked up in `targets`; `found` holds the index found
  // for each, -1 for none.
  static const struct {
    const char* name;
    std::vector<std::string> sources;
    std::vector<std::string> targets;
    std::vector<int> found;
  } cases[] = {
      {"exact twin in the target", {"a"}, {"A", "a"}, {1}},
      {"target's exact twin among the sources", {"A", "a"}, {"a"}, {-1, 0}},
      {"first folded name takes the only target", {"Ab", "aB"}, {"AB"}, {0, -1}},
      {"folded names take the targets in list order", {"AB", "Ab", "ab"}, {"aB", "Ab"}, {0, 1, -1}},
      {"exact matches do not take a folded one", {"AB", "Ab"}, {"ab", "AB"}, {1, 0}},
      {"a barred target is passed over", {"Ab", "ab"}, {"ab", "AB"}, {1, 0}},
      {"other names are not counted", {"x", "a", "y"}, {"X", "A"}, {0, 1, -1}},
  };
  for (const auto& c : cases) {
    DirEntry* sources = BuildList(c.sources, kMid);
    DirEntry* targets = BuildList(c.targets, kMid);
    std::vector<int> found;
    for (DirEntry* entry = sources; entry != nullptr; entry = entry->Next()) {
      found.push_back(IndexIn(targets, FindEntry(entry, targets)));
    }
    EXPECT_EQ(found, c.found) << c.name;
    FreeDirectory(sources);
    FreeDirectory(targets);
  }
  EXPECT_EQ(FakeLiveAllocations(), 0u);
}

TEST_F(TargetLookupTest, FindEntryTakesTheExactNameFirstThenTheFirstFoldedMatch) {
  static const struct {
    const char* name;
    std::vector<std::string> list;
    int start;  // the node the search begins at
    std::string wanted;
    int found;  // index in the list, -1 for none
  } cases[] = {
      {"exact match", {"a", "b", "c"}, 0, "b", 1},
      {"exact match after a folded one", {"AB", "aB", "Ab"}, 0, "Ab", 2},
      {"first folded match in list order", {"x", "aB", "AB", "ab"}, 0, "Ab", 1},
      {"folded match of a longer name", {"readme.TXT"}, 0, "README.txt", 0},
      {"brackets are not letters", {"x{"}, 0, "x[", -1},
      {"at sign and grave accent are not letters", {"`"}, 0, "@", -1},
      {"letters beyond ASCII are not folded", {"\xE9"}, 0, "\xC9", -1},
      {"shorter name is no match", {"abc"}, 0, "ab", -1},
      {"longer name is no match", {"ab"}, 0, "abc", -1},
      {"nodes before the start are not searched", {"a", "b"}, 1, "a", -1},
      {"search runs on from the start", {"a", "b", "c"}, 1, "C", 2},
  };
  for (const auto& c : cases) {
    DirEntry* list = BuildList(c.list, kMid);
    DirEntry* wanted = BuildList({c.wanted}, kMid);
    DirEntry* start = list;
    for (int i = 0; i < c.start; ++i) {
      start = start->Next();
    }
    EXPECT_EQ(IndexIn(list, FindEntry(wanted, start)), c.found) << c.name;
    FreeDirectory(list);
    FreeDirectory(wanted);
  }
  DirEntry* wanted = BuildList({"a"}, kMid);
  EXPECT_EQ(FindEntry(wanted, nullptr), nullptr) << "null list";
  FreeDirectory(wanted);
  EXPECT_EQ(FakeLiveAllocations(), 0u);
}

// Whether the lookup may have the memory it asks for.
enum class Memory { kEnough, kNone };

// Looks every entry of `sources` up in `targets` with a TargetLookup, in list order, and
// checks each answer against FindEntry's from the first target node. Returns the places found
// (-1 for none). With Memory::kNone every allocation the lookup makes fails: its first one
// gives up the index it was for.
std::vector<int> LookUpAll(DirEntry* sources, DirEntry* targets, Memory memory,
                           const std::string& what) {
  std::vector<int> found;
  const std::size_t liveBefore = FakeLiveAllocations();
  if (memory == Memory::kNone) {
    FakeFailAllocation(1);
  }
  {
    TargetLookup lookup(sources, targets);
    for (DirEntry* entry = sources; entry != nullptr; entry = entry->Next()) {
      if (memory == Memory::kNone) {
        FakeFailAllocation(1);
      }
      DirEntry* fast = lookup.Find(entry);
      EXPECT_EQ(fast, FindEntry(entry, targets))
          << what << ": " << entry->record.name << " (entry " << found.size() << ")";
      found.push_back(IndexIn(targets, fast));
    }
  }
  FakeFailAllocation(0);
  EXPECT_EQ(FakeLiveAllocations(), liveBefore) << what;
  return found;
}

TEST_F(TargetLookupTest, LookupFindsWhatFindEntryFinds) {
  // Each entry of `sources` is looked up in `targets`, both as given; `found` holds the place
  // found for each, -1 for none. Lists out of byte order and lists longer than the index
  // threshold take the other ways through the lookup.
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) {
    many.push_back("m" + std::to_string(100 + i));
  }
  auto with = [&many](std::vector<std::string> names) {
    names.insert(names.end(), many.begin(), many.end());
    return names;
  };
  auto reversed = [](std::vector<std::string> names) {
    std::reverse(names.begin(), names.end());
    return names;
  };
  static const std::vector<int> none;
  const struct {
    const char* name;
    std::vector<std::string> sources;
    std::vector<std::string> targets;
    std::vector<int> found;  // empty: not checked beyond FindEntry
  } cases[] = {
      {"no target at all", {"a", "b"}, {}, {-1, -1}},
      {"exact names", {"a", "b", "c"}, {"a", "c"}, {0, -1, 1}},
      {"exact twin in the target", {"a"}, {"A", "a"}, {1}},
      {"target's exact twin among the sources", {"A", "a"}, {"a"}, {-1, 0}},
      {"first folded name takes the only target", {"Ab", "aB"}, {"AB"}, {0, -1}},
      {"folded names take the targets in list order", {"AB", "Ab", "ab"}, {"Ab", "aB"}, {1, 0, -1}},
      {"exact matches do not take a folded one", {"AB", "Ab"}, {"AB", "ab"}, {0, 1}},
      {"a barred target is passed over", {"Ab", "ab"}, {"AB", "ab"}, {0, 1}},
      {"other names are not counted", {"A", "a", "x", "y"}, {"X", "a"}, {-1, 1, 0, -1}},
      {"twins around many others", with({"AB", "Ab", "ab"}), with({"Ab", "aB"}), none},
      {"long target out of order", {"aB", "x"}, reversed(with({"ab", "Ab", "X"})), none},
      {"long lists out of order", reversed(with({"Ab", "aB"})), reversed(with({"AB", "ab"})), none},
      {"source out of order", {"b", "a", "B", "A"}, {"A", "a", "b"}, {2, 1, -1, 0}},
      {"repeated names", {"a", "a", "A"}, {"A", "a", "a"}, {1, 1, 0}},
  };
  for (const auto& c : cases) {
    for (Memory memory : {Memory::kEnough, Memory::kNone}) {
      const std::string what =
          std::string(c.name) + (memory == Memory::kNone ? ", no memory" : ", with memory");
      DirEntry* sources = BuildList(c.sources, kMid);
      DirEntry* targets = BuildList(c.targets, kMid);
      std::vector<int> found = LookUpAll(sources, targets, memory, what);
      if (!c.found.empty()) {
        EXPECT_EQ(found, c.found) << what;
      }
      FreeDirectory(sources);
      FreeDirectory(targets);
    }
  }
  EXPECT_EQ(FakeLiveAllocations(), 0u);
}

// `count` names of up to three letters from "aAbB", so that many are twins, and a few more
// without a twin.
std::vector<std::string> RandomNames(std::mt19937* random, std::size_t count) {
  static const char kLetters[] = "aAbB";
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name;
    const int length = 1 + static_cast<int>((*random)() % 3);
    for (int k = 0; k < length; ++k) {
      name.push_back(kLetters[(*random)() % 4]);
    }
    if ((*random)() % 8 == 0) {
      name += std::to_string(i);
    }
    names.push_back(name);
  }
  return names;
}

TEST_F(TargetLookupTest, LookupOfRandomListsFindsWhatFindEntryFinds) {
  // Lists in byte order without repeats, as a scan makes them, and others shuffled or with
  // repeated names; long enough, some of them, for the index threshold.
  std::mt19937 random(20261224);
  for (int round = 0; round < 400; ++round) {
    const std::size_t sourceCount = random() % 50;
    const std::size_t targetCount = random() % 50;
    std::vector<std::string> sourceNames = RandomNames(&random, sourceCount);
    std::vector<std::string> targetNames = RandomNames(&random, targetCount);
    // 0, 1: as a scan makes them; 2: both shuffled; 3: with repeats; 4: the source shuffled.
    const unsigned shape = random() % 5;
    for (std::vector<std::string>* names : {&sourceNames, &targetNames}) {
      std::sort(names->begin(), names->end());
      if (shape != 3) {
        names->erase(std::unique(names->begin(), names->end()), names->end());
      }
      if (shape == 2 || (shape == 4 && names == &sourceNames)) {
        std::shuffle(names->begin(), names->end(), random);
      }
    }
    for (Memory memory : {Memory::kEnough, Memory::kNone}) {
      const std::string what = "round " + std::to_string(round) +
                               (memory == Memory::kNone ? ", no memory" : ", with memory");
      DirEntry* sources = BuildList(sourceNames, kMid);
      DirEntry* targets = BuildList(targetNames, kMid);
      LookUpAll(sources, targets, memory, what);
      FreeDirectory(sources);
      FreeDirectory(targets);
      if (HasFailure()) {
        return;
      }
    }
  }
}

TEST_F(TargetLookupTest, IndexMemoryIsTakenFromTheServicesAndGivenBack) {
  // Sorted lists need memory only for a name without an exact match; a long target list out
  // of byte order needs it at once.
  std::vector<std::string> sorted;
  for (int i = 0; i < 40; ++i) {
    sorted.push_back("n" + std::to_string(100 + i));
  }
  std::vector<std::string> unsorted(sorted.rbegin(), sorted.rend());
  const struct {
    const char* name;
    std::vector<std::string> targets;
    const char* asked;
    std::size_t allocations;
  } cases[] = {
      {"sorted, exact name", sorted, "n120", 0},
      {"sorted, folded name", sorted, "N120", 1},
      {"unsorted, exact name", unsorted, "n120", 1},
      {"unsorted, folded name", unsorted, "N120", 3},
  };
  for (const auto& c : cases) {
    DirEntry* sources = BuildList({c.asked}, kMid);
    DirEntry* targets = BuildList(c.targets, kMid);
    const std::size_t before = FakeAllocationCalls();
    {
      TargetLookup lookup(sources, targets);
      EXPECT_NE(lookup.Find(sources), nullptr) << c.name;
    }
    EXPECT_EQ(FakeAllocationCalls() - before, c.allocations) << c.name;
    FreeDirectory(sources);
    FreeDirectory(targets);
    EXPECT_EQ(FakeLiveAllocations(), 0u) << c.name;
  }
}

}  // namespace
