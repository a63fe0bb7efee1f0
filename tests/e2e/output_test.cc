// What the program writes: no file name can forge a line, and a reader that goes away does
// not stop the synchronisation.
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

using E2eOutputTest = EndToEndTest;

TEST_F(E2eOutputTest, ControlBytesInNamesAreWrittenInOctal) {
  TANDREL_POSIX_ONLY("names with control bytes");
  static const struct {
    const char* name;
    std::string file;
    std::string printed;
  } cases[] = {
      {"line end that would forge a problem line", "x.\nCould not add file FORGED!",
       "x.\\012Could not add file FORGED!"},
      {"carriage return", "back\rover", "back\\015over"},
      {"first and last control bytes and delete", "\x01-\x1f-\x7f", "\\001-\\037-\\177"},
      {"escape sequence", "\x1b[2Jclear", "\\033[2Jclear"},
      {"tab", "a\tb", "a\\011b"},
      {"space, backslash and bytes above delete are written as they are",
       "caf\xc3\xa9 \\012 \x80\xff", "caf\xc3\xa9 \\012 \x80\xff"},
  };
  for (const auto& c : cases) {
    Make({{"src", 'd', ""}, {"dst", 'd', ""}, {"src/" + c.file, 'f', "contents"}});
    const Tree before = Snapshot();
    Tree expected = before;
    expected["dst/" + c.file] = before.at("src/" + c.file);
    ExpectRun(Run({"!src", "dst"}),
              CommandRun(OneWayPair("src", "dst", Adding("dst/" + c.printed))), 0, c.name);
    EXPECT_EQ(Snapshot(), expected) << c.name;
    Remove("src");
    Remove("dst");
  }
}

TEST_F(E2eOutputTest, ControlBytesInTheGivenPathsAreWrittenInOctal) {
  TANDREL_POSIX_ONLY("names with control bytes");
  Make({{"s\nrc", 'd', ""}, {"dst", 'd', ""}, {"s\nrc/f", 'f', "f"}});
  ExpectRun(Run({"s\nrc", "dst"}), CommandRun(TwoWayPair("s\\012rc", "dst", Adding("dst/f"), "")),
            0);
  EXPECT_EQ(ReadContents("dst/f"), "f");
}

// On a pipe the C library buffers the output whole; on a terminal by line, where a write that
// fails inside fwrite still reports the line as taken.
TEST_F(E2eOutputTest, ReaderThatGoesAwayDoesNotStopTheRun) {
  TANDREL_POSIX_ONLY("a pipe or terminal closed by its reader");
  for (const bool onTerminal : {false, true}) {
    SCOPED_TRACE(onTerminal ? "on a terminal" : "on a pipe");
    const std::string top = onTerminal ? "terminal" : "pipe";
    Make({{top, 'd', ""},
          {top + "/src", 'd', ""},
          {top + "/dst", 'd', ""},
          {top + "/src/d", 'd', ""}});
    for (int i = 0; i < 200; ++i) {
      const std::string name = "file" + std::to_string(1000 + i);
      MakeFile(top + "/src/d/" + name, "contents of " + name);
    }
    const Tree before = Snapshot();
    Tree expected = before;
    for (const auto& entry : before) {
      if (entry.first.compare(0, top.size() + 5, top + "/src/") == 0) {
        expected[top + "/dst/" + entry.first.substr(top.size() + 5)] = entry.second;
      }
    }
    RunOptions likeHead;
    likeHead.closeOutputAfterLines = 3;
    likeHead.outputOnTerminal = onTerminal;
    const RunResult result = Run({top + "/src", top + "/dst"}, likeHead);
    EXPECT_FALSE(result.hung);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(
        result.out,
        CommandRun(TwoWayPair(top + "/src", top + "/dst", "", "")).substr(0, result.out.size()));
    EXPECT_EQ(result.err, "");
    // The lost lines fail the run, as any output that cannot be written does.
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(Snapshot(), expected);
  }
}

}  // namespace
}  // namespace e2e
