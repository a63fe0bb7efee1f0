#include "snapshot/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/file_system_fake.h"
#include "tests/test_util.h"

namespace {

constexpr std::uint32_t kPairFlags = ScanRecurse | ScanDropDots;
constexpr FileStamp kStamp = {0x6000, 0x50CF};

// A list in search order as "name" for a file, "name/" for a directory without children and
// "name/[...]" for one with, checking the links of every list on the way.
std::string Describe(DirEntry* list) {
  if (list == nullptr) {
    return "";
  }
  std::string text;
  const List* previous = nullptr;
  for (DirEntry* entry = FirstEntry(list); entry != nullptr; entry = entry->Next()) {
    if (entry->prev != previous) {
      return text + " <broken prev link>";
    }
    previous = entry;
    if (!text.empty()) {
      text += ' ';
    }
    text += entry->record.name;
    if ((entry->record.attribute & kAttrDirectory) != 0) {
      text += '/';
      if (entry->children != nullptr) {
        text += "[" + Describe(entry->children) + "]";
      }
    } else if (entry->children != nullptr) {
      text += "<file with children>";
    }
  }
  return text;
}

DirEntry* Named(DirEntry* list, const std::string& name) {
  for (DirEntry* entry = list == nullptr ? nullptr : FirstEntry(list); entry != nullptr;
       entry = entry->Next()) {
    if (name == entry->record.name) {
      return entry;
    }
  }
  return nullptr;
}

class ScannerTest : public FakeTest {
 protected:
  // src: files a and b, directory c holding d, empty directory e; created out of order.
  static void BuildSample() {
    FakeAddFile("src/b", "bb", kStamp);
    FakeAddFile("src/c/d", "dd", kStamp);
    FakeAddFile("src/a", "a", kStamp);
    FakeAddDirectory("src/e");
  }

  // After a failed scan nothing of the tree is held: no entry and no open search.
  static void ExpectNothingHeld(const std::string& what) {
    EXPECT_EQ(FakeLiveAllocations(), 0u) << what;
    EXPECT_EQ(FakeOpenSearches(), 0u) << what;
  }
};

TEST_F(ScannerTest, EachTreeIsListedInSearchOrder) {
  static const struct {
    const char* name;
    void (*build)();
    const char* path;
    std::uint32_t flags;
    const char* expected;
  } cases[] = {
      {"recurse and drop dots", BuildSample, "src", kPairFlags, "a b c/[d] e/"},
      {"recurse, keep dots", BuildSample, "src", ScanRecurse, "./ ../ a b c/[./ ../ d] e/[./ ../]"},
      {"drop dots only", BuildSample, "src", ScanDropDots, "a b c/ e/"},
      {"no flags", BuildSample, "src", 0, "./ ../ a b c/ e/"},
      {"other bits ignored", BuildSample, "src", 0xFFFFFFF0u | kPairFlags, "a b c/[d] e/"},
      {"empty subdirectory gets null children and the scan goes on",
       [] {
         FakeAddDirectory("src/empty");
         FakeAddFile("src/later", "x", kStamp);
       },
       "src", kPairFlags, "empty/ later"},
      {"no more files deep in the tree is an empty subdirectory",
       [] {
         FakeAddFile("src/a/b/c/file", "x", kStamp);
         FakeAddFile("src/a/b/sibling", "x", kStamp);
         FakeFailFindFirst("src/a/b/c", kDosNoMoreFiles);
       },
       "src", kPairFlags, "a/[b/[c/ sibling]]"},
      {"directory without dots has every entry and its first subdirectory is read",
       [] {
         FakeAddFile("root/a/inner", "x", kStamp);
         FakeAddFile("root/b", "x", kStamp);
         FakeOmitDots("root");
       },
       "root", kPairFlags, "a/[inner] b"},
      {"end of search keeps the entries found so far",
       [] {
         BuildSample();
         FakeEndSearchAfter("src", 4);  // ".", "..", "a", "b"
       },
       "src", kPairFlags, "a b"},
      {"empty path scans the root",
       [] {
         FakeAddFile("src/sub/x", "x", kStamp);
         FakeAddFile("top", "x", kStamp);
       },
       "", kPairFlags, "src/[sub/[x]] top"},
  };
  for (const auto& c : cases) {
    Restart();
    c.build();
    DirEntry* list = ReadDirectory(c.path, c.flags);
    EXPECT_EQ(Describe(list), c.expected) << c.name;
    EXPECT_EQ(GetScanStatus(), ScanOk) << c.name;
    FreeDirectory(list);
    ExpectNothingHeld(c.name);
  }
}

TEST_F(ScannerTest, HandleIsTheLastEntryWhenDotsAreDroppedElseTheFirst) {
  BuildSample();
  DirEntry* dropped = ReadDirectory("src", kPairFlags);
  ASSERT_NE(dropped, nullptr);
  EXPECT_EQ(dropped->next, nullptr);
  EXPECT_STREQ(dropped->record.name, "e");
  EXPECT_STREQ(FirstEntry(dropped)->record.name, "a");
  // The handle of a sub-list is its last entry too.
  DirEntry* c = Named(dropped, "c");
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->children, nullptr);
  EXPECT_EQ(c->children->next, nullptr);
  FreeDirectory(dropped);

  DirEntry* kept = ReadDirectory("src", ScanRecurse);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->prev, nullptr);
  EXPECT_STREQ(kept->record.name, ".");
  FreeDirectory(kept);
  EXPECT_EQ(FakeLiveAllocations(), 0u);
}

TEST_F(ScannerTest, RecordIsCopiedFromTheSearch) {
  const FileStamp stamp = {0x7BDF, 0x5A21};
  FakeAddFile("src/locked", "12345", stamp, true);
  DirEntry* list = ReadDirectory("src", kPairFlags);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->record.name, "locked");
  // The record is packed: its fields are read by value, never bound to a reference.
  const std::uint16_t time = list->record.time;
  const std::uint16_t date = list->record.date;
  const std::uint32_t size = list->record.size;
  EXPECT_EQ(time, stamp.time);
  EXPECT_EQ(date, stamp.date);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(list->record.attribute, kAttrReadOnly);
  FreeDirectory(list);
}

TEST_F(ScannerTest, EmptyDirectoriesGiveNullWithScanEmpty) {
  static const struct {
    const char* name;
    bool dotsListed;
  } cases[] = {
      {"only dots, dropped", true},
      {"no entry at all (DOS error 18)", false},
  };
  for (const auto& c : cases) {
    Restart();
    FakeAddDirectory("empty");
    if (!c.dotsListed) {
      FakeOmitDots("empty");
    }
    SetScanStatus(ScanFailed);
    EXPECT_EQ(ReadDirectory("empty", kPairFlags), nullptr) << c.name;
    EXPECT_EQ(GetScanStatus(), ScanEmpty) << c.name;
    ExpectNothingHeld(c.name);
  }
}

TEST_F(ScannerTest, FindFirstErrorSetsTheStatusOfTheWholeScan) {
  static const struct {
    const char* name;
    const char* failing;  // the directory whose search fails
    int dosError;
    std::int32_t status;
  } cases[] = {
      {"file not found at the top", "src", kDosFileNotFound, ScanNotFound},
      {"path not found at the top", "src", kDosPathNotFound, ScanNotFound},
      {"no more files at the top", "src", kDosNoMoreFiles, ScanEmpty},
      {"access denied at the top", "src", kDosAccessDenied, ScanFailed},
      {"general failure at the top", "src", kDosGeneralFailure, ScanFailed},
      {"not enough memory from the search at the top is a failure", "src", kDosNotEnoughMemory,
       ScanFailed},
      {"error code 1 at the top", "src", 1, ScanFailed},
      {"file not found deep down", "src/a/b/c", kDosFileNotFound, ScanNotFound},
      {"path not found deep down", "src/a/b/c", kDosPathNotFound, ScanNotFound},
      {"access denied deep down", "src/a/b/c", kDosAccessDenied, ScanFailed},
      {"general failure deep down", "src/a/b/c", kDosGeneralFailure, ScanFailed},
  };
  for (const auto& c : cases) {
    Restart();
    FakeAddFile("src/a/b/c/file", "x", kStamp);
    FakeAddFile("src/a/b/sibling", "x", kStamp);
    FakeAddFile("src/a/z", "x", kStamp);
    FakeAddFile("src/top", "x", kStamp);
    FakeFailFindFirst(c.failing, c.dosError);
    EXPECT_EQ(ReadDirectory("src", kPairFlags), nullptr) << c.name;
    EXPECT_EQ(GetScanStatus(), c.status) << c.name;
    ExpectNothingHeld(c.name);
  }
}

TEST_F(ScannerTest, MissingOrNonDirectoryPathIsNotFound) {
  FakeAddFile("file", "x", kStamp);
  // A directory whose search pattern would not fit within the path limit.
  const std::string tooLong = PathOfLength("s", kMaxPath - 3);
  FakeAddFile(tooLong + kPathSeparator + "f", "x", kStamp);
  static const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"missing directory", "missing"},
      {"missing parent", "missing/sub"},
      {"a file", "file"},
      {"through a file", "file/sub"},
      {"directory whose pattern does not fit", tooLong},
  };
  for (const auto& c : cases) {
    SetScanStatus(ScanOk);
    EXPECT_EQ(ReadDirectory(c.path.c_str(), kPairFlags), nullptr) << c.name;
    EXPECT_EQ(GetScanStatus(), ScanNotFound) << c.name;
    ExpectNothingHeld(c.name);
  }
}

TEST_F(ScannerTest, FirstAllocationFailingIsNoMemoryEvenForAMissingDirectory) {
  BuildSample();
  static const struct {
    const char* name;
    const char* path;
  } cases[] = {{"existing directory", "src"}, {"missing directory", "missing"}};
  for (const auto& c : cases) {
    FakeFailAllocation(1);
    EXPECT_EQ(ReadDirectory(c.path, kPairFlags), nullptr) << c.name;
    EXPECT_EQ(GetScanStatus(), ScanNoMemory) << c.name;
    ExpectNothingHeld(c.name);
  }
  // The entry is allocated before the search starts: no search was made at all.
  EXPECT_TRUE(FakeSearchPatterns().empty());
}

TEST_F(ScannerTest, EveryLaterAllocationFailingIsNoMemoryWithNothingLeft) {
  // Directories of several entries (one block each) and of one entry, which takes the entry
  // held in reserve; the one after it has to have its reserve again before its search.
  FakeAddFile("src/a/deep/x", "x", kStamp);
  FakeAddFile("src/a/deep/y", "y", kStamp);
  FakeAddFile("src/a/f", "f", kStamp);
  FakeAddFile("src/b", "b", kStamp);
  FakeAddFile("src/c/g", "g", kStamp);
  FakeAddFile("src/c/h", "h", kStamp);
  FakeAddFile("src/d/i", "i", kStamp);
  FakeAddFile("src/e/j", "j", kStamp);
  std::size_t before = FakeAllocationCalls();
  DirEntry* whole = ReadDirectory("src", kPairFlags);
  ASSERT_NE(whole, nullptr);
  const std::size_t calls = FakeAllocationCalls() - before;
  FreeDirectory(whole);
  ASSERT_GT(calls, 5u);
  for (std::size_t nth = 2; nth <= calls; ++nth) {
    std::string what = "allocation " + std::to_string(nth) + " of " + std::to_string(calls);
    FakeFailAllocation(static_cast<int>(nth));
    EXPECT_EQ(ReadDirectory("src", kPairFlags), nullptr) << what;
    EXPECT_EQ(GetScanStatus(), ScanNoMemory) << what;
    ExpectNothingHeld(what);
  }
  // One past the last allocation fails nothing.
  FakeFailAllocation(static_cast<int>(calls + 1));
  whole = ReadDirectory("src", kPairFlags);
  EXPECT_NE(whole, nullptr);
  FreeDirectory(whole);
  FakeFailAllocation(0);
  EXPECT_EQ(FakeLiveAllocations(), 0u);
}

// The entries of a directory are taken in one block, whatever their number; a directory of
// one entry takes the entry held in reserve, which the next directory has again before its
// search.
TEST_F(ScannerTest, EachDirectoryTakesOneAllocation) {
  for (int i = 0; i < 20; ++i) {
    FakeAddFile("src/file" + std::to_string(i), "x", kStamp);
    if (i < 10) {
      FakeAddFile("src/sub1/file" + std::to_string(i), "x", kStamp);
    }
    if (i < 3) {
      FakeAddFile("src/sub3/a longer name " + std::to_string(i), "x", kStamp);
    }
  }
  FakeAddFile("src/sub2/alone", "x", kStamp);
  const std::size_t before = FakeAllocationCalls();
  DirEntry* list = ReadDirectory("src", kPairFlags);
  // The reserve, src, sub1, none for sub2, the reserve again and sub3.
  EXPECT_EQ(FakeAllocationCalls() - before, 5u);
  EXPECT_EQ(FakeLiveAllocations(), 4u);  // the blocks of src, sub1 and sub3, and sub2's entry
  std::string names;
  for (const char* sub : {"sub1", "sub2", "sub3"}) {
    DirEntry* directory = Named(list, sub);
    ASSERT_NE(directory, nullptr) << sub;
    names += Describe(directory->children) + ";";
  }
  EXPECT_EQ(names,
            "file0 file1 file2 file3 file4 file5 file6 file7 file8 file9;alone;"
            "a longer name 0 a longer name 1 a longer name 2;");
  FreeDirectory(list);
  EXPECT_EQ(FakeLiveAllocations(), 0u);
}

TEST_F(ScannerTest, PatternsAreComposedWithOneSeparator) {
  static const struct {
    const char* name;
    std::string path;
    std::vector<std::string> patterns;
  } cases[] = {
      {"no trailing separator", "src", {Native("src/*.*"), Native("src/sub/*.*")}},
      {"trailing separator", Native("src/"), {Native("src/*.*"), Native("src/sub/*.*")}},
      {"empty path is the root", "", {Native("/*.*"), Native("/src/*.*"), Native("/src/sub/*.*")}},
  };
  for (const auto& c : cases) {
    Restart();
    FakeAddFile("src/sub/x", "x", kStamp);
    FakeAddFile("top", "x", kStamp);
    DirEntry* list = ReadDirectory(c.path.c_str(), kPairFlags);
    EXPECT_NE(list, nullptr) << c.name;
    EXPECT_EQ(FakeSearchPatterns(), c.patterns) << c.name;
    FreeDirectory(list);
  }
}

TEST_F(ScannerTest, SubdirectoryTooLongToListIsKeptButNotDescendedInto) {
  // Each subdirectory holds a file, so one that was read has children.
  const std::size_t top = kMaxPath - 100;
  const std::string directory = PathOfLength("s", top);
  ASSERT_EQ(directory.size(), top);
  static const struct {
    const char* name;
    char letter;
    std::size_t nameLength;
    bool read;
  } cases[] = {
      {"pattern fits exactly", 'a', 100 - 1 - 4, true},
      {"pattern one over", 'b', 100 - 1 - 3, false},
      {"path at the limit", 'c', 100 - 1, false},
      {"path over the limit", 'd', 100, false},
  };
  for (const auto& c : cases) {
    FakeAddFile(directory + kPathSeparator + std::string(c.nameLength, c.letter) + Native("/f"),
                "x", kStamp);
  }
  DirEntry* list = ReadDirectory(directory.c_str(), kPairFlags);
  EXPECT_EQ(GetScanStatus(), ScanOk);
  for (const auto& c : cases) {
    DirEntry* entry = Named(list, std::string(c.nameLength, c.letter));
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->children != nullptr, c.read) << c.name;
  }
  FreeDirectory(list);
  EXPECT_EQ(FakeLiveAllocations(), 0u);
}

TEST_F(ScannerTest, TreeAsDeepAsThePathLimitAllowsIsReadWhole) {
  // "t" then "/d" per level: the deepest level still leaves room for its pattern.
  const std::size_t depth = (kMaxPath - 1 - 4) / 2;
  std::string path = "t";
  for (std::size_t i = 0; i < depth; ++i) {
    path += Native("/d");
  }
  FakeAddFile(path + Native("/leaf"), "x", kStamp);
  DirEntry* list = ReadDirectory("t", kPairFlags);
  ASSERT_EQ(GetScanStatus(), ScanOk);
  std::size_t levels = 0;
  DirEntry* entry = list;
  while (entry != nullptr && std::string(entry->record.name) == "d") {
    ++levels;
    entry = entry->children;
  }
  EXPECT_EQ(levels, depth);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->record.name, "leaf");
  FreeDirectory(list);
  EXPECT_EQ(FakeLiveAllocations(), 0u);
}

TEST_F(ScannerTest, FreeDirectoryFromAnyNodeReleasesEverything) {
  BuildSample();
  for (const char* start : {"a", "c", "e"}) {
    DirEntry* list = ReadDirectory("src", kPairFlags);
    FreeDirectory(Named(list, start));
    EXPECT_EQ(FakeLiveAllocations(), 0u) << "freed from " << start;
  }
  FreeDirectory(nullptr);
}

// The entry at a path left out is not in the snapshot, at any depth; with anyCase every
// name that matches it ignoring the case of its letters is left out, on the way too.
TEST_F(ScannerTest, LeftOutPathIsNotInTheSnapshot) {
  static const struct {
    const char* name;
    const char* relative;
    bool anyCase;
    const char* expected;
  } cases[] = {
      {"nothing", nullptr, false, "Back/ a x/[Y/ a y/[b/ back/]]"},
      {"the first entry", "Back", false, "a x/[Y/ a y/[b/ back/]]"},
      {"one level down", "x/y", false, "Back/ a x/[Y/ a]"},
      {"two levels down", "x/y/back", false, "Back/ a x/[Y/ a y/[b/]]"},
      {"two levels down in any case", "X/Y/BACK", true, "Back/ a x/[Y/ a y/[b/]]"},
      {"only where the case matches", "X/y/back", false, "Back/ a x/[Y/ a y/[b/ back/]]"},
      {"a file", "a", false, "Back/ x/[Y/ a y/[b/ back/]]"},
      {"a name that is not there", "x/z", false, "Back/ a x/[Y/ a y/[b/ back/]]"},
      {"a longer name", "x/yy", false, "Back/ a x/[Y/ a y/[b/ back/]]"},
  };
  for (const auto& c : cases) {
    Restart();
    FakeAddDirectory("src/Back");
    FakeAddFile("src/a", "a", kStamp);
    FakeAddDirectory("src/x/Y");
    FakeAddFile("src/x/a", "a", kStamp);
    FakeAddDirectory("src/x/y/b");
    FakeAddDirectory("src/x/y/back");
    LeftOutPath leftOut;
    std::string relative = c.relative == nullptr ? "" : Native(c.relative);
    leftOut.relative = c.relative == nullptr ? nullptr : relative.c_str();
    leftOut.anyCase = c.anyCase;
    DirEntry* list = ReadDirectory("src", kPairFlags, leftOut);
    EXPECT_EQ(Describe(list), c.expected) << c.name;
    EXPECT_EQ(GetScanStatus(), ScanOk) << c.name;
    FreeDirectory(list);
    EXPECT_EQ(FakeLiveAllocations(), 0u) << c.name;
    EXPECT_EQ(FakeOpenSearches(), 0u) << c.name;
  }
}

TEST_F(ScannerTest, DirectoryOfNothingButTheLeftOutEntryIsEmpty) {
  FakeAddDirectory("src/backup");
  DirEntry* list = ReadDirectory("src", kPairFlags, {"backup", false});
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(GetScanStatus(), ScanEmpty);
  FakeRemove("src/backup");
  FakeAddDirectory("src/sub/backup");
  list = ReadDirectory("src", kPairFlags, {Native("sub/backup").c_str(), false});
  EXPECT_EQ(Describe(list), "sub/");
  EXPECT_EQ(GetScanStatus(), ScanOk);
  FreeDirectory(list);
  EXPECT_EQ(FakeLiveAllocations(), 0u);
}

// A root of the pair that a tree reaches by another path (a bind mount) is left out wherever
// it is met, in either tree, also more than once and as a loop back to the tree's own root;
// outside a confinement the services mark nothing and the scan reads what the paths give.
TEST_F(ScannerTest, RootOfThePairReachedByAnotherPathIsLeftOut) {
  static const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> binds;  // directory, bound at
    const char* unconfined;  // empty: not read, a loop is read down to the path limit
    const char* confined;
  } cases[] = {
      {"destination inside the source", {{"dst", "src/mirror"}},
       "src/[a/ f mirror/[g]] dst/[g]", "src/[a/ f] dst/[g]"},
      {"source inside the destination", {{"src", "dst/x/mirror"}},
       "src/[a/ f] dst/[g x/[mirror/[a/ f]]]", "src/[a/ f] dst/[g x/]"},
      {"destination reached twice", {{"dst", "src/m1"}, {"dst", "src/a/m2"}},
       "src/[a/[m2/[g]] f m1/[g]] dst/[g]", "src/[a/ f] dst/[g]"},
      {"source inside itself", {{"src", "src/a/loop"}}, "", "src/[a/ f] dst/[g]"},
  };
  for (const auto& c : cases) {
    Restart();
    FakeAddFile("src/f", "f", kStamp);
    FakeAddDirectory("src/a");
    FakeAddFile("dst/g", "g", kStamp);
    for (const auto& bind : c.binds) {
      FakeBindDirectory(bind.first, bind.second);
    }
    for (bool confined : {false, true}) {
      if (confined) {
        platform::ConfineToTrees("src", "dst");
      } else if (c.unconfined[0] == '\0') {
        continue;  // the loop is read down to the path limit
      }
      DirEntry* source = ReadDirectory("src", kPairFlags);
      DirEntry* destination = ReadDirectory("dst", kPairFlags);
      EXPECT_EQ("src/[" + Describe(source) + "] dst/[" + Describe(destination) + "]",
                confined ? c.confined : c.unconfined)
          << c.name << (confined ? ", confined" : "");
      FreeDirectory(source);
      FreeDirectory(destination);
      platform::EndConfinement();
    }
    EXPECT_EQ(FakeLiveAllocations(), 0u) << c.name;
    EXPECT_EQ(FakeOpenSearches(), 0u) << c.name;
  }
}

// A stored record keeps the entry's identity and fields, but none of the search's own bytes.
TEST_F(ScannerTest, StoredRecordHoldsNothingOfTheSearch) {
  FakeAddFile("src/a", "alpha", kStamp);
  FakeAddFile("src/longer name", "b", kStamp);
  DirEntry* list = ReadDirectory("src", kPairFlags);
  ASSERT_NE(list, nullptr);
  for (DirEntry* entry = FirstEntry(list); entry != nullptr; entry = entry->Next()) {
    const std::string name = entry->record.name;
    for (std::size_t i = 0; i < kIdentityOffset; ++i) {
      EXPECT_EQ(entry->record.searchState[i], 0) << name << " byte " << i;
    }
    EXPECT_EQ(RecordIdentity(entry->record), FakeIdentityOf("src/" + name)) << name;
    EXPECT_NE(RecordIdentity(entry->record), 0u) << name;
  }
  FreeDirectory(list);
}

}  // namespace
