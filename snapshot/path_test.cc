/*
 * Checks path composition at its edges: the missing or present separator, lengths on both sides of
 * kMaxPath, and the buffer's state after a refusal. Most tests run a table of cases, building
 * inputs from kMaxPath and the platform separator so that they hold for other values of either.
 * Buffers are filled with known bytes beforehand, which makes stray writes and forgotten fields
 * visible. SetPath prepares the buffer for the append, truncate and capacity tests, so those stop
 * at once when it fails.
 */
#include "snapshot/path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr char kSep = kPathSeparator;

std::string WithSep(const std::string& text) { return text + kSep; }

TEST(PathTest, EnsureTrailingBackslashAppendsOnlyTheSeparatorThatIsMissing) {
  // The other separator-like characters do not count: only the platform separator does.
  const char other = kSep == '/' ? '\\' : '/';
  static const struct {
    const char* name;
    std::string path;
    std::string expected;
  } cases[] = {
      {"empty path becomes the root", "", WithSep("")},
      {"plain directory", "data", WithSep("data")},
      {"already ends in the separator", WithSep("data"), WithSep("data")},
      {"root alone is not doubled", WithSep(""), WithSep("")},
      {"other slash does not count", std::string("data") + other,
       WithSep(std::string("data") + other)},
      {"drive colon gets one", "c:", WithSep("c:")},
      {"separator inside only", WithSep("a") + "b", WithSep(WithSep("a") + "b")},
  };
  for (const auto& c : cases) {
    char buffer[64];
    // The fill exposes a missing terminator as well as a stray write. For "data" the result has 5
    // characters and its terminator at index 5, so the bytes from index 6 on must still be 'Z'.
    std::memset(buffer, 'Z', sizeof(buffer));
    std::memcpy(buffer, c.path.c_str(), c.path.size() + 1);
    EnsureTrailingBackslash(buffer);
    EXPECT_EQ(std::string(buffer), c.expected) << c.name;
    // Nothing beyond the new terminator is touched.
    for (std::size_t i = c.expected.size() + 1; i < sizeof(buffer); ++i) {
      ASSERT_EQ(buffer[i], 'Z') << c.name << ": byte " << i;
    }
  }
}

// A path buffer with a guard zone right behind it, to see any write past its end.
struct GuardedPath {
  PathBuffer buffer;
  // An array of bytes needs no alignment padding, so it starts directly after the PathBuffer.
  unsigned char guard[64];

  GuardedPath() {
    // Leaves the text without a terminator and `length` far out of range, so SetPath must set both
    // itself; a zeroed buffer would hide a field it missed.
    std::memset(&buffer, 0x5A, sizeof(buffer));
    std::memset(guard, 0xA5, sizeof(guard));
  }

  bool GuardIntact() const {
    for (unsigned char byte : guard) {
      if (byte != 0xA5) {
        return false;
      }
    }
    return true;
  }

  // The buffer keeps its invariant: a terminator at `length`, which is within the limit.
  bool Consistent() const {
    // The order matters: the range test guards the index, and the terminator found there keeps
    // strlen inside the buffer. The strlen comparison then rejects a terminator that comes too
    // early.
    return buffer.length <= kMaxPath && buffer.text[buffer.length] == '\0' &&
           std::strlen(buffer.text) == buffer.length;
  }
};

TEST(PathTest, SetPathTakesUpToTheLimitAndRefusesLongerLeavingTheBufferEmpty) {
  static const struct {
    const char* name;
    std::size_t length;
    bool fits;
  } cases[] = {
      {"empty", 0, true},
      {"one short of the limit", kMaxPath - 1, true},
      {"exactly the limit", kMaxPath, true},
      {"one over the limit", kMaxPath + 1, false},
      {"far over the limit", kMaxPath * 3, false},
  };
  for (const auto& c : cases) {
    GuardedPath path;
    std::string text(c.length, 'p');
    EXPECT_EQ(SetPath(&path.buffer, text.c_str()), c.fits) << c.name;
    EXPECT_TRUE(path.GuardIntact()) << c.name;
    EXPECT_TRUE(path.Consistent()) << c.name;
    // After a refusal the text must be empty, not a shortened copy of the path.
    EXPECT_EQ(std::string(path.buffer.text), c.fits ? text : std::string()) << c.name;
  }
}

TEST(PathTest, AppendNameFitsExactlyAtTheLimitAndOtherwiseLeavesTheBufferAsItWas) {
  static const struct {
    const char* name;
    // The whole length, including the separator when the directory ends in one: kMaxPath - 10 with
    // its separator plus a name of 10 makes exactly kMaxPath.
    std::size_t directoryLength;
    bool directoryEndsInSeparator;
    std::size_t nameLength;
    bool fits;
  } cases[] = {
      // directory + separator + name == kMaxPath fits; one more does not.
      {"separator added, exact fit", kMaxPath - 11, false, 10, true},
      {"separator added, one over", kMaxPath - 10, false, 10, false},
      {"separator present, exact fit", kMaxPath - 10, true, 10, true},
      {"separator present, one over", kMaxPath - 9, true, 10, false},
      {"directory at the limit, name of one", kMaxPath, false, 1, false},
      {"empty directory gets a leading separator", 0, false, 5, true},
      {"name alone too long", 0, false, kMaxPath, false},
      {"name alone fills all but the separator", 0, false, kMaxPath - 1, true},
  };
  for (const auto& c : cases) {
    GuardedPath path;
    std::string directory(c.directoryLength, 'd');
    if (c.directoryEndsInSeparator) {
      // Replaces the last character instead of adding one, so the length stays the one in the
      // table; such a case needs a length of at least 1.
      directory.back() = kSep;
    }
    ASSERT_TRUE(SetPath(&path.buffer, directory.c_str())) << c.name;
    std::string name(c.nameLength, 'n');
    EXPECT_EQ(AppendName(&path.buffer, name.c_str()), c.fits) << c.name;
    EXPECT_TRUE(path.GuardIntact()) << c.name;
    EXPECT_TRUE(path.Consistent()) << c.name;
    // Stays the bare directory when the append is refused, which also shows that no separator was
    // left behind.
    std::string expected = directory;
    if (c.fits) {
      // The empty test guards back(), which must not be called on an empty string, and gives an
      // empty directory its leading separator.
      if (expected.empty() || expected.back() != kSep) {
        expected += kSep;
      }
      expected += name;
    }
    EXPECT_EQ(std::string(path.buffer.text), expected) << c.name;
  }
}

TEST(PathTest, TruncatePathCutsBackToTheDirectory) {
  PathBuffer path;
  ASSERT_TRUE(SetPath(&path, "src"));
  ASSERT_TRUE(AppendName(&path, "file.txt"));
  // 3 is the length of "src", so the separator goes along with the name.
  TruncatePath(&path, 3);
  EXPECT_STREQ(path.text, "src");
  EXPECT_EQ(path.length, 3u);
  // The shorter name lands on the remains of "file.txt"; without its own terminator the result
  // would end in "othertxt".
  ASSERT_TRUE(AppendName(&path, "other"));
  EXPECT_EQ(std::string(path.text), WithSep("src") + "other");
}

TEST(PathTest, CanHoldEntriesLeavesRoomForTheSearchPattern) {
  // The pattern is the separator (unless present) and "*.*": four or three characters.
  static const struct {
    const char* name;
    // Counts a trailing separator too. Without one, kMaxPath - 3 plus a separator and three
    // pattern characters is one over the limit; with one, the same length fits exactly.
    std::size_t length;
    bool endsInSeparator;
    bool holds;
  } cases[] = {
      {"separator added, pattern fits exactly", kMaxPath - 4, false, true},
      {"separator added, one over", kMaxPath - 3, false, false},
      {"separator present, pattern fits exactly", kMaxPath - 3, true, true},
      {"separator present, one over", kMaxPath - 2, true, false},
      {"at the limit", kMaxPath, false, false},
      {"empty path", 0, false, true},
  };
  for (const auto& c : cases) {
    PathBuffer path;
    std::string text(c.length, 'd');
    if (c.endsInSeparator) {
      text.back() = kSep;
    }
    ASSERT_TRUE(SetPath(&path, text.c_str())) << c.name;
    EXPECT_EQ(CanHoldEntries(path), c.holds) << c.name;
    // Where it says so, the pattern really fits.
    if (c.holds) {
      // Ties the prediction to AppendName, so the two length calculations cannot drift apart
      // unnoticed in the cases that fit.
      EXPECT_TRUE(AppendName(&path, "*.*")) << c.name;
    }
  }
}

}  // namespace
