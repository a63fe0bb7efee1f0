/*
 * Tests the reader at two levels. The first group feeds strings straight to ReadOptions with a
 * recording handler, so one transcript holds pairs and error messages in order, and allocation
 * counts show that names are released. The second group runs ProcessOptionsFile with the real
 * ProcessPair over a fake file system and judges it by console text, files and open handles. The
 * case loops call Restart first, so that cases do not build on each other.
 */
#include "options/options_reader.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "main/pair_driver.h"
#include "options/tokenizer.h"
#include "platform/console.h"
#include "platform/file_system_fake.h"
#include "tests/test_util.h"

namespace {

constexpr char kPrimaryError[] =
    "\n"
    "Error in options file:\n"
    " Could not retrieve primary filename.\n";
constexpr char kSecondaryError[] =
    "\n"
    "Error in options file:\n"
    " Could not retrieve secondary filename.\n";

// The console output and the pairs handed over, in the order they happened: a pair shows as
// a line "pair [source] [destination]". In the file contents, \032 is Ctrl-Z.
std::string* transcript = nullptr;
std::size_t liveOutsideReader = 0;
std::size_t liveDuringPair = 0;

// PairHandler is a plain function pointer with no context argument, so this handler reaches the
// test's string and counters through file-level variables.
void RecordPair(const char* source, const char* destination) {
  transcript->append("pair [").append(source).append("] [").append(destination).append("]\n");
  liveDuringPair = FakeLiveAllocations() - liveOutsideReader;
}

class OptionsReaderTest : public FakeTest {
 protected:
  void Arrange() override { transcript = &output_; }
  void TearDown() override {
    transcript = nullptr;
    FakeTest::TearDown();
  }

  // Reads `text` as an options file and returns the transcript; the names must all have
  // been released by then.
  std::string Read(const std::string& text, const std::string& name) {
    // Taken before the stream exists, while the stream is still alive at the comparison below, so
    // a counted allocation held by the stream would show up as well.
    liveOutsideReader = FakeLiveAllocations();
    TextStream stream(text);
    ReadOptions(stream, RecordPair);
    EXPECT_EQ(FakeLiveAllocations(), liveOutsideReader) << name << ": names not released";
    return output_;
  }
};

// Covers how names are split and paired. A line end separates names just as an equals sign does,
// and delimiters in a row count as one, so A=B=D=E on one line gives the same pairs as two lines.
TEST_F(OptionsReaderTest, FileContents) {
  const std::string pairAB = "pair [A] [B]\n";
  const std::string pairDE = "pair [D] [E]\n";
  static const struct {
    const char* name;
    // A std::string, because two cases hold a zero byte, at which a plain C string would end. They
    // pass their length explicitly: A=B, CR, LF, zero, =D, CR, LF is 10 bytes.
    std::string text;
    std::string expected;
  } cases[] = {
      {"empty file", "", ""},
      {"only line ends and equals signs", "\r\n=\r\n==\n\r=\r\n", ""},
      {"one pair", "A=B\r\n", pairAB},
      {"no final line end", "A=B", pairAB},
      {"trailing empty lines", "A=B\r\n\r\n\r\n\r\n", pairAB},
      {"trailing equals signs", "A=B\r\n=\r\n==", pairAB},
      {"pair over two lines", "A\r\nB\r\n", pairAB},
      {"two pairs on one line", "A=B=D=E\r\n", pairAB + pairDE},
      {"two pairs on two lines", "A=B\r\nD=E\r\n", pairAB + pairDE},
      {"doubled equals sign", "A==B\r\n", pairAB},
      {"equals sign before the pair", "=A=B\r\n", pairAB},
      {"empty lines between pairs", "\r\nA=B\r\n\r\n\r\nD=E", pairAB + pairDE},
      {"spaces kept", "A = B\r\n", "pair [A ] [ B]\n"},
      {"leading and trailing blanks kept", " \tA=B \r\n", "pair [ \tA] [B ]\n"},
      {"one-way marker handed over", "!A=B\r\n", "pair [!A] [B]\n"},
      {"marker in a second name", "A=!B\r\n", "pair [A] [!B]\n"},
      {"pair, then a lone name", "A=B\r\nD\r\n", pairAB + kSecondaryError},
      {"lone name without line end", "A", kSecondaryError},
      {"lone name then line ends", "A\r\n\r\n=\r\n", kSecondaryError},
      {"three names", "A=B=D", pairAB + kSecondaryError},
      {"CR LF lines and Ctrl-Z", "A=B\r\nD=E\r\n\032", pairAB + pairDE},
      {"text after Ctrl-Z ignored", "A=B\r\n\032D\r\n", pairAB},
      {"Ctrl-Z inside a pair", "A=B\r\nD\032=E\r\n", pairAB + kSecondaryError},
      {"lone LF line ends", "A=B\nD=E\n", pairAB + pairDE},
      {"lone CR line ends", "A=B\rD=E\r", pairAB + pairDE},
      {"mixed line ends", "A\r\r\nB\n\rD\n\n\rE", pairAB + pairDE},
      {"bytes from 0x80 in names", "\xe9t\xe9=\x80\xff\r\n", "pair [\xe9t\xe9] [\x80\xff]\n"},
      {"zero byte in a first name", std::string("A=B\r\n\0=D\r\n", 10), pairAB + kPrimaryError},
      {"zero byte in a second name", std::string("A=B\r\nD=x\0y\r\n", 12),
       pairAB + kSecondaryError},
      {"many pairs", "a=b\r\nc=d\r\ne=f\r\ng=h\r\n",
       "pair [a] [b]\npair [c] [d]\npair [e] [f]\npair [g] [h]\n"},
  };
  for (const auto& c : cases) {
    Restart();
    // Preset to the expected value, since a text without pairs, such as the empty file, never
    // calls RecordPair to set it. With several pairs, the count of the last one is checked.
    liveDuringPair = 2;
    std::string got = Read(c.text, c.name);
    EXPECT_EQ(got, c.expected) << c.name;
    // Both error texts contain Error and no pair line here does, so the flag must be set exactly
    // when a message was printed.
    EXPECT_EQ(ProblemReported(), got.find("Error") != std::string::npos) << c.name;
    // The reader holds the two names of the pair being handled, and no more.
    EXPECT_EQ(liveDuringPair, 2u) << c.name;
  }
}

// A name of exactly kMaxNameLength characters is accepted; one character more makes it unreadable,
// reported with the same message as a missing name.
TEST_F(OptionsReaderTest, NameLengthLimit) {
  const std::string longest(static_cast<std::size_t>(kMaxNameLength), 'x');
  const std::string tooLong(longest.size() + 1, 'y');
  const std::string pairLongest = "pair [" + longest + "] [B]\n";
  static const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"longest first name", longest + "=B\r\n", pairLongest},
      {"longest second name, no final line end", "A=" + longest, "pair [A] [" + longest + "]\n"},
      {"first name too long", tooLong + "=B\r\n", kPrimaryError},
      {"second name too long", "A=" + tooLong + "\r\n", kSecondaryError},
      {"too long after a good pair", longest + "=B\r\n" + tooLong + "=B\r\n",
       pairLongest + kPrimaryError},
  };
  for (const auto& c : cases) {
    Restart();
    std::string got = Read(c.text, c.name);
    // Compared as a whole, but not printed whole when they differ.
    EXPECT_TRUE(got == c.expected) << c.name << ": " << got.size() << " characters, expected "
                                   << c.expected.size() << ", starting " << got.substr(0, 40);
  }
}

TEST_F(OptionsReaderTest, NameStorageCannotBeHad) {
  const std::string pairAB = "pair [A] [B]\n";
  static const struct {
    const char* name;
    const char* text;
    // Counts from 1, one allocation per name, so 3 is the first name of the second pair. In the
    // last case the text has a single pair, and failure 3 must cause no error, as only line ends
    // are left to read.
    int failingAllocation;
    std::string expected;
  } cases[] = {
      {"first name", "A=B\r\nD=E\r\n", 1, kPrimaryError},
      {"second name", "A=B\r\nD=E\r\n", 2, kSecondaryError},
      {"first name of the second pair", "A=B\r\nD=E\r\n", 3, pairAB + kPrimaryError},
      {"second name of the second pair", "A=B\r\nD=E\r\n", 4, pairAB + kSecondaryError},
      {"after the last pair", "A=B\r\n\r\n", 3, pairAB},
  };
  for (const auto& c : cases) {
    Restart();
    FakeFailAllocation(c.failingAllocation);
    // The first name of a pair whose second cannot be had is released too.
    EXPECT_EQ(Read(c.text, c.name), c.expected) << c.name;
  }
}

// ProcessOptionsFile over the fake file system, with the real pair driver.
using OptionsFileTest = FakeTest;

// A read error past the first block comes after the pairs before it, which are synchronised;
// it is reported, never taken for the end of the file, and a name it cut short is no name.
TEST_F(OptionsFileTest, ReadErrorLaterInTheFileIsAnError) {
  // Line ends yield no name, so they only move the second pair: 9 bytes for the first line plus
  // 9000 of padding put it at offset 9009.
  const std::string padding(9000, '\n');
  static const struct {
    const char* name;
    std::string contents;
    // Counted from the start of the file. 9012 is 3 bytes into the second pair, leaving src of
    // srcX, and 9016 is 7 bytes in, leaving src=dst of src=dstX. 9005 falls in the padding, where
    // only line ends were seen, and must still be reported.
    std::size_t bytesBeforeError;
    std::string report;
  } cases[] = {
      {"between pairs", "src=dst\r\n" + padding + "src=dst\r\n", 9005, kPrimaryError},
      // Cut short, these names would be src and dst.
      {"within a first name", "src=dst\r\n" + padding + "srcX=dst\r\n", 9012, kPrimaryError},
      {"within a second name", "src=dst\r\n" + padding + "src=dstX\r\n", 9016, kSecondaryError},
  };
  for (const auto& c : cases) {
    Restart();
    FakeAddDirectory("src");
    // With src empty and dst holding f, the first pass copies nothing and the second adds src/f,
    // which shows in the output ahead of the error.
    FakeAddFile("dst/f", "f", FileStamp{0, 0x2b21});
    FakeAddFile("opts/pairs.txt", c.contents, FileStamp{0, 0x2b21});
    FakeFailRead("opts/pairs.txt", c.bytesBeforeError);
    ProcessOptionsFile("opts/pairs.txt", ProcessPair);
    EXPECT_EQ(output_, Native("\nReading primary directory. (src)\n"
                              "Reading secondary directory. (dst)\n"
                              "Performing synchronisation first pass.\n"
                              " (Tandrel directory dst with src.)\n"
                              "Performing synchronisation second pass.\n"
                              " (Tandrel directory src with dst.)\n"
                              "Adding file src/f.\n") +
                           c.report)
        << c.name;
    EXPECT_TRUE(ProblemReported()) << c.name;
    EXPECT_EQ(FakeOpenHandles(), 0u) << c.name;
  }
}

TEST_F(OptionsFileTest, AFileThatCannotBeReadIsReported) {
  static const struct {
    const char* name;
    const char* path;
    void (*plant)();
  } cases[] = {
      // The path is printed as it was given.
      {"missing file", "opts//pairs.txt", [] { FakeAddDirectory("opts"); }},
      {"missing directory", "nowhere/pairs.txt", [] {}},
      {"a directory", "opts/pairs.txt", [] { FakeAddDirectory("opts/pairs.txt/src"); }},
      {"open refused", "opts/pairs.txt",
       [] {
         FakeAddFile("opts/pairs.txt", "src=dst\r\n", FileStamp{0, 0x2b21});
         FakeFailOpen("opts/pairs.txt");
       }},
      {"read error", "opts/pairs.txt",
       [] {
         FakeAddFile("opts/pairs.txt", "src=dst\r\nsrc=dst\r\n", FileStamp{0, 0x2b21});
         // Byte 10 lies just past the 9 bytes of the first line, so that pair is readable in
         // itself. The error still makes the stream fail before ReadOptions is called, so nothing
         // is handed over.
         FakeFailRead("opts/pairs.txt", 10);
       }},
  };
  for (const auto& c : cases) {
    Restart();
    FakeAddDirectory("src");
    FakeAddDirectory("dst");
    c.plant();
    ProcessOptionsFile(c.path, ProcessPair);
    EXPECT_EQ(output_, std::string("Could not open specified option file ") + c.path + ".\n")
        << c.name;
    EXPECT_TRUE(ProblemReported()) << c.name;
    // No pair was read, not even the one before a read error.
    EXPECT_TRUE(FakeSearchPatterns().empty()) << c.name;
    EXPECT_EQ(FakeOpenHandles(), 0u) << c.name;
  }
}

TEST_F(OptionsFileTest, PairsAreSynchronisedInFileOrder) {
  static const struct {
    const char* name;
    // A line end does not close a pair. In the second case lone is therefore paired with one, and
    // two is left without a partner, which gives the secondary error. As one and two never form a
    // pair, two/c and one/d stay absent.
    const char* contents;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    bool secondaryError;
  } cases[] = {
      {"CR LF lines and Ctrl-Z",
       "src=dst\r\n!one=two\r\n\032lone\r\n",
       {"dst/a", "src/b", "two/c"},
       {"one/d"},
       false},
      {"pair, then a lone name",
       "src=dst\r\nlone\r\none=two\r\n",
       {"dst/a", "src/b"},
       {"two/c", "one/d"},
       true},
      {"one-way marker on a second name is part of it",
       "one=!two\r\n",
       {"!two/c"},
       {"two/c"},
       false},
  };
  for (const auto& c : cases) {
    Restart();
    // Each of these four directories starts with one file of its own, so a file found elsewhere
    // proves a copy and its direction: dst/a can only have come from src.
    FakeAddFile("src/a", "a", FileStamp{0, 0x2b21});
    FakeAddFile("dst/b", "b", FileStamp{0, 0x2b21});
    FakeAddFile("one/c", "c", FileStamp{0, 0x2b21});
    FakeAddFile("two/d", "d", FileStamp{0, 0x2b21});
    FakeAddDirectory("!two");
    FakeAddFile("opts/pairs.txt", c.contents, FileStamp{0, 0x2b21});
    std::size_t liveBefore = FakeLiveAllocations();
    ProcessOptionsFile("opts/pairs.txt", ProcessPair);
    for (const std::string& path : c.present) {
      EXPECT_TRUE(FakeIsFile(path)) << c.name << ": " << path;
    }
    for (const std::string& path : c.absent) {
      EXPECT_FALSE(FakeIsFile(path)) << c.name << ": " << path;
    }
    // Only the tail is compared, because the pair driver's messages come first. The size test must
    // precede the subtraction, which would wrap around on shorter output and make compare throw.
    bool endsInError = output_.size() >= std::strlen(kSecondaryError) &&
                       output_.compare(output_.size() - std::strlen(kSecondaryError),
                                       std::string::npos, kSecondaryError) == 0;
    EXPECT_EQ(endsInError, c.secondaryError) << c.name << ":\n" << output_;
    EXPECT_EQ(ProblemReported(), c.secondaryError) << c.name << ":\n" << output_;
    EXPECT_EQ(FakeOpenHandles(), 0u) << c.name;
    EXPECT_EQ(FakeLiveAllocations(), liveBefore) << c.name;
  }
}

}  // namespace
