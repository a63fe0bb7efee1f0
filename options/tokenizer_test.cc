/*
 * Checks the tokenizer over streams made from strings, so the positions expected here count
 * translated characters, with CR LF as one. The central rule is the state MeasureToken leaves
 * behind: good and at the name's first character when a name is there, even a refused one, but at
 * end-of-file when none is. ReadToken copies from that place, and OnlyLineEndsRemain tells the two
 * outcomes apart by it. Storage failures and leaks are provoked and counted through the fake
 * platform.
 */
#include "options/tokenizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/file_system_fake.h"
#include "tests/test_util.h"

namespace {

using TokenizerTest = FakeTest;

// The cases from 0x80 up guard the comparison as unsigned bytes: where char is signed, 0xE9 in the
// set would otherwise be negative and not match 233. The end, -1, is a delimiter whatever the set,
// so 0xFF must stay 255 to be told from it.
TEST_F(TokenizerTest, IsDelimiter) {
  static const struct {
    const char* name;
    std::int16_t c;
    const char* delimiters;
    bool expected;
  } cases[] = {
      {"equals sign", '=', kOptionsDelimiters, true},
      {"line feed", '\n', kOptionsDelimiters, true},
      {"carriage return", '\r', kOptionsDelimiters, true},
      {"end of file", -1, kOptionsDelimiters, true},
      {"end of file, empty set", -1, "", true},
      {"letter", 'A', kOptionsDelimiters, false},
      {"space", ' ', kOptionsDelimiters, false},
      {"one-way marker", '!', kOptionsDelimiters, false},
      {"Ctrl-Z", 0x1a, kOptionsDelimiters, false},
      // The set's terminator is not one of its characters.
      {"NUL", 0, kOptionsDelimiters, false},
      {"0xE9, not in the set", 0xe9, kOptionsDelimiters, false},
      {"0xE9 in the set", 0xe9, "\xe9", true},
      {"0xFF in the set", 0xff, "=\xff", true},
      {"equals sign, other set", '=', ";", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDelimiter(c.c, c.delimiters), c.expected) << c.name;
  }
}

// In the third case the stream delivers = LF LF = A B LF, so four delimiters are skipped and the
// name starts at 4, not at its raw offset 5.
TEST_F(TokenizerTest, MeasureTokenLeavesTheStreamAtTheNamesFirstCharacter) {
  static const struct {
    const char* name;
    std::string text;
    const char* delimiters;
    std::int16_t length;
    std::int32_t start;
  } cases[] = {
      {"name and equals sign", "AB=C", kOptionsDelimiters, 2, 0},
      {"name runs into the end", "ABC", kOptionsDelimiters, 3, 0},
      {"delimiters skipped, CR LF as one", "=\r\n\n=AB\n", kOptionsDelimiters, 2, 4},
      {"lone CR skipped", "\r\rA\r", kOptionsDelimiters, 1, 2},
      {"spaces belong to the name", " A B =", kOptionsDelimiters, 5, 0},
      {"bytes from 0x80", "=\xe9t\xe9\xff", kOptionsDelimiters, 4, 1},
      {"Ctrl-Z ends the name", "=AB\032CD", kOptionsDelimiters, 2, 1},
      {"another set", "a=b;c", ";", 3, 0},
      {"empty set", "a=b\nc", "", 5, 0},
  };
  for (const auto& c : cases) {
    TextStream stream(c.text);
    EXPECT_EQ(MeasureToken(stream, c.delimiters), c.length) << c.name;
    // Cleared, even when the count ran into the end of the file.
    EXPECT_TRUE(stream.Good()) << c.name;
    EXPECT_EQ(stream.Tell(), c.start) << c.name;
  }
}

// End-of-file staying set is what marks this 0 as no name at all; a name that is too long also
// measures 0 but leaves the stream good.
TEST_F(TokenizerTest, MeasureTokenFindsNoNameAtTheEnd) {
  static const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"line ends and equals signs", "\r\n=\n==\r\r\n"},
      {"Ctrl-Z before the name", "=\032AB"},
  };
  for (const auto& c : cases) {
    TextStream stream(c.text);
    EXPECT_EQ(MeasureToken(stream, kOptionsDelimiters), 0) << c.name;
    EXPECT_TRUE(stream.EndOfFile()) << c.name;
  }
}

// The longest path with a one-way marker in front.
TEST_F(TokenizerTest, MeasureTokenRefusesNamesBeyondTheCount) {
  constexpr auto kLongest = static_cast<std::size_t>(kMaxNameLength);
  static_assert(kLongest == kMaxPath + 1, "a marker and the longest path");
  static const struct {
    const char* name;
    std::size_t length;
    const char* after;
    std::int16_t measured;
  } cases[] = {
      {"longest, then a delimiter", kLongest, "=B", kMaxNameLength},
      {"longest, then the end", kLongest, "", kMaxNameLength},
      {"one too many, then a delimiter", kLongest + 1, "=B", 0},
      {"one too many, then the end", kLongest + 1, "", 0},
      {"far too many", 70000, "", 0},
  };
  // MeasureToken gives up on the character after kMaxNameLength counted ones, so the 70000 case
  // cannot overflow its 16-bit count. After a name of just the longest length the next get yields
  // a delimiter or the end, and the loop stops before that check.
  for (const auto& c : cases) {
    TextStream stream("==" + std::string(c.length, 'x') + c.after);
    EXPECT_EQ(MeasureToken(stream, kOptionsDelimiters), c.measured) << c.name;
    // Refused or not, the stream is good at the name's first character, so the reader
    // reports a name that is there and cannot be had.
    EXPECT_TRUE(stream.Good()) << c.name;
    EXPECT_EQ(stream.Tell(), 2) << c.name;
    // Comes last because it reads the x at position 2 and so moves the stream.
    EXPECT_FALSE(OnlyLineEndsRemain(stream)) << c.name;
  }
}

TEST_F(TokenizerTest, ReadTokenYieldsTheNamesInOrder) {
  static const struct {
    const char* name;
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"empty", "", {}},
      {"pair", "A=B\r\n", {"A", "B"}},
      {"no final line end", "A=B", {"A", "B"}},
      {"runs of delimiters", "==A\r\n\r\n=B==\n\rC", {"A", "B", "C"}},
      {"spaces and marker kept", "! A = B\t", {"! A ", " B\t"}},
  };
  for (const auto& c : cases) {
    std::size_t liveBefore = FakeLiveAllocations();
    TextStream stream(c.text);
    std::vector<std::string> names;
    // Each call after the first resumes at the delimiter that ended the name before. The null that
    // ends the loop must come from the end of the text, which the end-of-file check below
    // confirms.
    while (char* name = ReadToken(stream, kOptionsDelimiters)) {
      names.emplace_back(name);
      platform::ReleaseMemory(name);
    }
    EXPECT_EQ(names, c.names) << c.name;
    EXPECT_TRUE(stream.EndOfFile()) << c.name;
    EXPECT_TRUE(OnlyLineEndsRemain(stream)) << c.name;
    EXPECT_EQ(FakeLiveAllocations(), liveBefore) << c.name;
  }
}

// The first call loses its storage after MeasureToken has gone back to position 2, past the = and
// the LF, so the second call measures the same name again and gets AB.
TEST_F(TokenizerTest, ReadTokenWithoutStorageLeavesTheNameToBeRead) {
  std::size_t liveBefore = FakeLiveAllocations();
  TextStream stream("=\nAB=C");
  FakeFailAllocation(1);
  EXPECT_EQ(ReadToken(stream, kOptionsDelimiters), nullptr);
  EXPECT_TRUE(stream.Good());
  EXPECT_EQ(stream.Tell(), 2);
  EXPECT_EQ(FakeLiveAllocations(), liveBefore);

  char* name = ReadToken(stream, kOptionsDelimiters);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "AB");
  platform::ReleaseMemory(name);
}

TEST_F(TokenizerTest, ReadTokenAllocatesExactlyTheNameAndItsTerminator) {
  static const struct {
    const char* name;
    const char* text;
    std::size_t length;
  } cases[] = {
      {"one character", "=A=", 1},
      {"with spaces", " A B \r\n", 5},
      {"at the end", "\r\nABCDEFG", 7},
  };
  for (const auto& c : cases) {
    Restart();
    // Only a block of exactly the name's length plus one fails; any other size would not.
    FakeFailAllocationsOfSize(c.length + 1);
    TextStream stream(c.text);
    EXPECT_EQ(ReadToken(stream, kOptionsDelimiters), nullptr) << c.name;
    // A null alone could also mean that no name was found; together with one allocation call it
    // shows that the single request had the size set to fail, such as 6 bytes for the five
    // characters of " A B ".
    EXPECT_EQ(FakeAllocationCalls(), 1u) << c.name;
  }
}

// The two situations that reach the check: the tokenizer gave up at the end of the file, or a
// name stands at the stream's position and its storage could not be had.
TEST_F(TokenizerTest, OnlyLineEndsRemain) {
  static const struct {
    const char* name;
    std::string text;
    int measuredBefore;
    bool expected;
  } cases[] = {
      {"ended after a name", "A\r\n", 1, true},
      {"ended after line ends and equals signs", "A\r\n\r\n=\r\n==", 1, true},
      {"ended without a name", "\r\n", 0, true},
      {"at a name", "A=B", 0, false},
      {"at a name after delimiters", "=\r\nB", 0, false},
      {"at a second name", "A=B", 1, false},
  };
  for (const auto& c : cases) {
    TextStream stream(c.text);
    for (int i = 0; i < c.measuredBefore; ++i) {
      std::int16_t length = MeasureToken(stream, kOptionsDelimiters);
      ASSERT_GT(length, 0) << c.name;
      // MeasureToken goes back to the name's start, so the name must be stepped over here. For
      // "A=B" that is 0 + 1 = 1, and the measure after the loop skips the = and stops at B,
      // position 2.
      stream.Seek(stream.Tell() + length);
    }
    MeasureToken(stream, kOptionsDelimiters);
    std::int32_t position = stream.Tell();
    EXPECT_EQ(OnlyLineEndsRemain(stream), c.expected) << c.name;
    if (c.expected) {
      // A stream that reached its end says so at once, without reading.
      EXPECT_EQ(stream.Tell(), position) << c.name;
    }
  }
}

}  // namespace
