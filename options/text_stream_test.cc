#include "options/text_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_system_fake.h"
#include "tests/test_util.h"

namespace {

using TextStreamTest = FakeTest;

// Every character the stream delivers, read one at a time up to the end, with the position
// that tell reports after each read. Each character must be a byte value, never negative.
struct Delivered {
  std::string text;
  std::vector<std::int32_t> tellAfter;
};

Delivered ReadAll(TextStream& stream, const std::string& name) {
  Delivered delivered;
  for (;;) {
    std::int16_t c = stream.Get();
    if (c == -1) {
      break;
    }
    EXPECT_GE(c, 0) << name;
    EXPECT_LE(c, 255) << name;
    delivered.text.push_back(static_cast<char>(c));
    delivered.tellAfter.push_back(stream.Tell());
  }
  return delivered;
}

// The raw bytes of a file and what a DOS text-mode read of it delivers (\032 is Ctrl-Z).
const struct {
  const char* name;
  std::string raw;
  std::string delivered;
} kTranslations[] = {
    {"empty", "", ""},
    {"CR LF reads as LF", "A=B\r\nD=E\r\n", "A=B\nD=E\n"},
    {"lone LF", "A\nB\n", "A\nB\n"},
    {"lone CR", "A\rB\r", "A\rB\r"},
    {"CR CR LF", "A\r\r\nB", "A\r\nB"},
    {"LF CR", "A\n\rB", "A\n\rB"},
    {"CR at the very end", "A\r", "A\r"},
    {"Ctrl-Z ends the file", "A=B\r\n\032", "A=B\n"},
    {"text after Ctrl-Z", "A=B\r\n\032D=E\r\n", "A=B\n"},
    {"Ctrl-Z between CR and LF", "A\r\032\n", "A\r"},
    {"Ctrl-Z first", "\032A=B", ""},
    {"bytes from 0x80", "\x80\xe9\xff=\xfe", "\x80\xe9\xff=\xfe"},
    {"0xFF is a character, not the end", "\xff\x80", "\xff\x80"},
    {"NUL is a character", std::string("A\0B", 3), std::string("A\0B", 3)},
};

TEST_F(TextStreamTest, DeliversTheTextAsTextModeReadsIt) {
  for (const auto& c : kTranslations) {
    TextStream stream(c.raw);
    Delivered delivered = ReadAll(stream, c.name);
    EXPECT_EQ(delivered.text, c.delivered) << c.name;
    EXPECT_TRUE(stream.EndOfFile()) << c.name;
    EXPECT_FALSE(stream.Good()) << c.name;
  }
}

// Tell minus one after a read is where seek finds that character again, whatever the line
// ends; the tokenizer rests on this to go back to a name's first character.
TEST_F(TextStreamTest, TellAndSeekAgree) {
  for (const auto& c : kTranslations) {
    TextStream stream(c.raw);
    Delivered delivered = ReadAll(stream, c.name);
    stream.Clear();
    // Backwards, so that every seek moves the stream away from where it was.
    for (std::size_t i = delivered.text.size(); i-- > 0;) {
      stream.Seek(delivered.tellAfter[i] - 1);
      ASSERT_TRUE(stream.Good()) << c.name << " at character " << i;
      EXPECT_EQ(stream.Get(), static_cast<unsigned char>(delivered.text[i]))
          << c.name << " at character " << i;
      EXPECT_EQ(stream.Tell(), delivered.tellAfter[i]) << c.name << " at character " << i;
    }
  }
}

TEST_F(TextStreamTest, GetOnAStreamThatIsNotGoodReadsNothing) {
  TextStream stream("AB");
  stream.Seek(-1);
  ASSERT_TRUE(stream.Failed());
  EXPECT_EQ(stream.Get(), -1);
  EXPECT_TRUE(stream.Failed());
  EXPECT_FALSE(stream.EndOfFile());
  stream.Clear();
  EXPECT_TRUE(stream.Good());
  EXPECT_EQ(stream.Get(), 'A');

  EXPECT_EQ(stream.Get(), 'B');
  EXPECT_EQ(stream.Get(), -1);
  EXPECT_TRUE(stream.EndOfFile());
  // At the end, a further get fails without moving.
  std::int32_t end = stream.Tell();
  EXPECT_EQ(stream.Get(), -1);
  EXPECT_TRUE(stream.Failed());
  EXPECT_EQ(stream.Tell(), end);
}

TEST_F(TextStreamTest, SeekOutsideTheTextFails) {
  static const struct {
    const char* name;
    std::int32_t position;
    bool fails;
  } cases[] = {
      {"before the start", -1, true},  {"first character", 0, false}, {"last character", 2, false},
      {"just past the end", 3, false}, {"beyond the end", 4, true},
  };
  for (const auto& c : cases) {
    TextStream stream("ABC");
    stream.Get();
    stream.Seek(c.position);
    EXPECT_EQ(stream.Failed(), c.fails) << c.name;
    if (!c.fails) {
      EXPECT_EQ(stream.Tell(), c.position) << c.name;
    } else {
      // A failed seek leaves the position alone.
      EXPECT_EQ(stream.Tell(), 1) << c.name;
    }
  }
}

TEST_F(TextStreamTest, ReadCopiesUpToTheEnd) {
  static const struct {
    const char* name;
    std::int32_t from;
    std::size_t count;
    std::string copied;
    bool ended;
  } cases[] = {
      {"inside the text", 1, 2, "\nB", false},
      {"exactly to the end", 1, 3, "\nBC", false},
      {"past the end", 2, 5, "BC", true},
      {"at the end", 4, 1, "", true},
      {"nothing", 0, 0, "", false},
  };
  for (const auto& c : cases) {
    TextStream stream("A\r\nBC");
    stream.Seek(c.from);
    char buffer[8] = {};
    std::size_t got = stream.Read(buffer, c.count);
    EXPECT_EQ(std::string(buffer, got), c.copied) << c.name;
    EXPECT_EQ(stream.EndOfFile(), c.ended) << c.name;
    EXPECT_EQ(stream.Failed(), c.ended) << c.name;
    EXPECT_EQ(stream.Tell(), c.from + static_cast<std::int32_t>(got)) << c.name;
  }
}

TEST_F(TextStreamTest, FromFileReadsTheWholeFile) {
  // Longer than one read of the file, so that a CR LF pair and a Ctrl-Z can fall across the
  // boundary of two reads.
  const std::string filler(8191, 'a');
  static const struct {
    const char* name;
    std::string contents;
    std::string delivered;
  } cases[] = {
      {"empty", "", ""},
      {"CR LF lines and Ctrl-Z", "A=B\r\nD=E\r\n\032junk", "A=B\nD=E\n"},
      {"CR LF across reads", filler + "\r\nB", filler + "\nB"},
      {"long file, Ctrl-Z late", filler + filler + "\r\n\032" + filler, filler + filler + "\n"},
  };
  for (const auto& c : cases) {
    Restart();
    FakeAddFile("opts/pairs.txt", c.contents, FileStamp{0, 0x2b21});
    TextStream stream = TextStream::FromFile("opts/pairs.txt");
    EXPECT_TRUE(stream.Good() || c.contents.empty()) << c.name;
    EXPECT_FALSE(stream.Failed()) << c.name;
    EXPECT_TRUE(ReadAll(stream, c.name).text == c.delivered) << c.name;
    EXPECT_EQ(FakeOpenHandles(), 0u) << c.name;
  }
}

TEST_F(TextStreamTest, FromFileFailsForWhatCannotBeRead) {
  static const struct {
    const char* name;
    void (*plant)();
  } cases[] = {
      {"missing file", [] {}},
      {"missing directory", [] { FakeAddDirectory("other"); }},
      {"a directory", [] { FakeAddDirectory("opts/pairs.txt"); }},
      {"open refused",
       [] {
         FakeAddFile("opts/pairs.txt", "A=B\r\n", FileStamp{0, 0x2b21});
         FakeFailOpen("opts/pairs.txt");
       }},
      {"read error",
       [] {
         FakeAddFile("opts/pairs.txt", "A=B\r\nD=E\r\n", FileStamp{0, 0x2b21});
         FakeFailRead("opts/pairs.txt", 5);
       }},
  };
  for (const auto& c : cases) {
    Restart();
    c.plant();
    TextStream stream = TextStream::FromFile("opts/pairs.txt");
    EXPECT_TRUE(stream.Failed()) << c.name;
    EXPECT_EQ(stream.Get(), -1) << c.name;
    EXPECT_EQ(FakeOpenHandles(), 0u) << c.name;
  }
}

// Past its first block a file is read as it is used: a read error there ends the stream
// with end-of-file and bad, after every character that could be read.
TEST_F(TextStreamTest, ReadErrorPastTheFirstBlockEndsTheStreamAsBad) {
  const std::string text = std::string(20000, 'a') + "\r\nB";
  FakeAddFile("opts/pairs.txt", text, FileStamp{0, 0x2b21});
  FakeFailRead("opts/pairs.txt", 16384);
  TextStream stream = TextStream::FromFile("opts/pairs.txt");
  ASSERT_TRUE(stream.Good());
  Delivered delivered = ReadAll(stream, "read error");
  EXPECT_TRUE(delivered.text == std::string(16384, 'a')) << delivered.text.size();
  EXPECT_TRUE(stream.EndOfFile());
  EXPECT_TRUE(stream.Bad());
  EXPECT_TRUE(stream.Failed());
  // Bad is cleared like every other flag, but the stream stays at its end.
  stream.Clear();
  EXPECT_TRUE(stream.Good());
  EXPECT_EQ(stream.Get(), -1);
  EXPECT_TRUE(stream.Bad());
  EXPECT_EQ(FakeOpenHandles(), 0u);
}

// A file stream keeps only what a seek may go back to, kKeepBehind characters, however long
// the file is; reading through it reads every block once.
TEST_F(TextStreamTest, FileStreamSeeksBackAsFarAsItKeeps) {
  const std::size_t length = 200000;
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text.push_back(static_cast<char>('a' + i % 26));
  }
  FakeAddFile("opts/pairs.txt", text, FileStamp{0, 0x2b21});
  TextStream stream = TextStream::FromFile("opts/pairs.txt");
  for (std::size_t i = 0; i < length; ++i) {
    ASSERT_EQ(stream.Get(), text[i]) << i;
  }
  const auto end = static_cast<std::int32_t>(length);
  const auto keep = static_cast<std::int32_t>(TextStream::kKeepBehind);
  stream.Seek(end - keep);
  ASSERT_TRUE(stream.Good());
  EXPECT_EQ(stream.Get(), text[length - TextStream::kKeepBehind]);
  stream.Seek(0);
  EXPECT_TRUE(stream.Failed());
  EXPECT_EQ(stream.Tell(), end - keep + 1);
  std::size_t asked = 0;
  for (std::size_t request : FakeReadRequests()) {
    asked += request;
  }
  EXPECT_LT(asked, length + 3 * 8192);
}

}  // namespace
