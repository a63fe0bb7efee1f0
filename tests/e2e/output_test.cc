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

TEST_F(E2eOutputTest, ReaderThatGoesAwayDoesNotStopTheRun) {
  TANDREL_POSIX_ONLY("a pipe closed by its reader");
  Make({{"src", 'd', ""}, {"dst", 'd', ""}, {"src/d", 'd', ""}});
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) {
    names.push_back("file" + std::to_string(1000 + i));
    MakeFile("src/d/" + names.back(), "contents of " + names.back());
  }
  const Tree before = Snapshot();
  Tree expected = before;
  for (const auto& entry : before) {
    if (entry.first.compare(0, 4, "src/") == 0) {
      expected["dst/" + entry.first.substr(4)] = entry.second;
    }
  }
  RunOptions likeHead;
  likeHead.closeOutputAfterLines = 3;
  const RunResult result = Run({"src", "dst"}, likeHead);
  EXPECT_FALSE(result.hung);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.out, CommandRun(TwoWayPair("src", "dst", "", "")).substr(0, result.out.size()));
  EXPECT_EQ(result.err, "");
  // The lost lines fail the run, as any output that cannot be written does.
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(Snapshot(), expected);
}

}  // namespace
}  // namespace e2e
