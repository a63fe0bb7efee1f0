#include "platform/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What a line of `pieces` must read as: each control byte as a backslash and three octal
// digits, every other byte as it is, then the line end.
std::string Expected(const std::vector<std::string>& pieces) {
  static const char kDigits[] = "01234567";
  std::string line;
  for (const std::string& piece : pieces) {
    for (unsigned char c : piece) {
      if ((c >= 0x01 && c <= 0x1F) || c == 0x7F) {
        line += '\\';
        line += kDigits[c >> 6];
        line += kDigits[(c >> 3) & 7];
        line += kDigits[c & 7];
      } else {
        line += static_cast<char>(c);
      }
    }
  }
  return line + '\n';
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { CaptureConsole(&output_); }
  void TearDown() override { CaptureConsole(nullptr); }

  std::string output_;
};

// The line is gathered in chunks of 1,024 bytes: lines around that length, with an escaped
// byte at the end or across the edge of a chunk, and empty pieces, come out whole and exact.
TEST_F(ConsoleTest, LinesAroundTheChunkEdgeComeOutWhole) {
  std::vector<std::vector<std::string>> cases;
  for (std::size_t length = 1019; length <= 1026; ++length) {
    cases.push_back({std::string(length, 'x')});
    // An escaped byte at the end, of a line whose escaped form is `length` bytes.
    cases.push_back({std::string(length - 4, 'x'), "\001"});
    // An escaped byte whose four bytes start at `length`: across or at the chunk edge.
    cases.push_back({std::string(length, 'x') + "\037" + "tail"});
    // Escapes all the way, so that the chunk edge falls between or inside them.
    cases.push_back({std::string(length - 1016, 'y'), std::string(254, '\177')});
    // Empty pieces before, between and after.
    cases.push_back(
        {"", std::string(length / 2, 'a'), "", std::string(length - length / 2, 'b'), ""});
  }
  cases.push_back({});
  cases.push_back({""});
  cases.push_back({"", "", ""});
  cases.push_back({std::string(3000, '\001')});
  for (const auto& pieces : cases) {
    std::string label = std::to_string(pieces.size()) + " pieces of ";
    for (const std::string& piece : pieces) {
      label += std::to_string(piece.size()) + ",";
    }
    output_.clear();
    switch (pieces.size()) {
      case 0:
        PrintLine({});
        break;
      case 1:
        PrintLine({pieces[0].c_str()});
        break;
      case 2:
        PrintLine({pieces[0].c_str(), pieces[1].c_str()});
        break;
      case 3:
        PrintLine({pieces[0].c_str(), pieces[1].c_str(), pieces[2].c_str()});
        break;
      default:
        ASSERT_EQ(pieces.size(), 5u) << label;
        PrintLine({pieces[0].c_str(), pieces[1].c_str(), pieces[2].c_str(), pieces[3].c_str(),
                   pieces[4].c_str()});
        break;
    }
    EXPECT_EQ(output_, Expected(pieces)) << label;
  }
  EXPECT_FALSE(ProblemReported());
}

}  // namespace
