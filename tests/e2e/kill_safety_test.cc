// A run killed at any moment loses nothing: every file is either as it was or complete with
// its new stamp, and the next run finishes the work with no temporary file left over.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr int kDirectories = 10;
constexpr int kFilesPerDirectory = 150;
constexpr std::size_t kBigSize = 2 * 1024 * 1024;

std::string Name(const char* format, int number) {
  char text[32];
  std::snprintf(text, sizeof(text), format, number);
  return text;
}

// Contents that differ from file to file and from version to version.
std::string Contents(const std::string& path, const char* version, std::size_t size) {
  std::string text;
  while (text.size() < size) {
    text += path + " " + version + "; ";
  }
  text.resize(size);
  return text;
}

// Both trees of a two-way pair, about a thousand and a half small files and a few large ones:
// files for each side to add, older files for each side to update, and names on one side only.
std::vector<Entry> StartingTrees() {
  std::vector<Entry> entries = {{"src", 'd', ""}, {"dst", 'd', ""}};
  for (int d = 0; d < kDirectories; ++d) {
    const std::string directory = Name("d%02d", d);
    entries.push_back({"src/" + directory, 'd', ""});
    const bool shared = d < kDirectories / 2;
    if (shared) {
      entries.push_back({"dst/" + directory, 'd', ""});
    }
    for (int f = 0; f < kFilesPerDirectory; ++f) {
      const std::string file = directory + "/" + Name("f%03d", f);
      const std::size_t size = 100 + (f * 37) % 900;
      entries.push_back({"src/" + file, 'f', Contents(file, "source", size), kBaseTime + 2 * f});
      if (shared && f < 30) {
        entries.push_back({"dst/" + file, 'f', Contents(file, "older", size / 2), kBaseTime - 2});
      } else if (shared && f < 60) {
        entries.push_back(
            {"dst/" + file, 'f', Contents(file, "newer", size + 7), kBaseTime + kDay});
      }
    }
    if (shared) {
      for (int g = 0; g < 20; ++g) {
        const std::string file = directory + "/" + Name("g%03d", g);
        entries.push_back({"dst/" + file, 'f', Contents(file, "destination only", 300)});
      }
    }
  }
  for (int b = 0; b < 3; ++b) {
    const std::string file = Name("big%d", b);
    entries.push_back({"src/" + file, 'f', Contents(file, "source", kBigSize), kBaseTime + 2});
  }
  entries.push_back({"dst/big1", 'f', Contents("big1", "older", kBigSize / 3), kBaseTime});
  entries.push_back({"dst/bigback", 'f', Contents("bigback", "destination", kBigSize)});
  return entries;
}

// What a complete two-way run makes of `start`: each side gets what only the other has, and
// the newer of two files replaces the older.
Tree Synchronised(const Tree& start) {
  Tree result = start;
  for (const auto& item : start) {
    const std::string& path = item.first;
    if (path == "src" || path == "dst") {
      continue;
    }
    const bool inSource = path.compare(0, 4, "src/") == 0;
    const std::string other = (inSource ? "dst/" : "src/") + path.substr(4);
    auto counterpart = start.find(other);
    if (counterpart == start.end() ||
        (item.second.type == 'f' && item.second.mtime > counterpart->second.mtime)) {
      result[other] = item.second;
    }
  }
  return result;
}

bool IsPartial(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.compare(0, sizeof(kPartialPrefix) - 1, kPartialPrefix) == 0;
}

using E2eKillSafetyTest = EndToEndTest;

TEST_F(E2eKillSafetyTest, KilledRunLosesNothingAndTheNextRunCompletes) {
  TANDREL_POSIX_ONLY("SIGKILL");
  static const struct {
    const char* name;
    const char* killAfter;  // the line after which the run is killed; empty: the first copy
  } cases[] = {
      {"at the first copy", ""},
      {"inside a large add", "Adding file dst/big0."},
      {"inside a large update", "Updating file dst/big1."},
      {"half way through the first pass", "Adding file dst/d05/f075."},
      {"inside a large add of the second pass", "Adding file src/bigback."},
      {"among the updates of the second pass", "Updating file src/d02/f040."},
  };
  for (const auto& c : cases) {
    Make(StartingTrees());
    const Tree start = Snapshot();
    const Tree finished = Synchronised(start);
    const std::string killAfter = Native(c.killAfter);

    RunOptions killing;
    killing.killAfterLine = [&killAfter](const std::string& line) {
      if (killAfter.empty()) {
        return line.compare(0, 12, "Adding file ") == 0 ||
               line.compare(0, 14, "Updating file ") == 0;
      }
      return line == killAfter;
    };
    RunResult killed = Run({"src", "dst"}, killing);
    EXPECT_FALSE(killed.hung) << c.name;
    EXPECT_EQ(killed.err, "") << c.name;
    EXPECT_TRUE(killed.signal == SIGKILL || killed.exitStatus == 0) << c.name;

    // Every file is as it was or as it will be, never anything in between.
    const Tree interrupted = Snapshot();
    for (const auto& item : start) {
      EXPECT_EQ(interrupted.count(item.first), 1u) << c.name << ": lost " << item.first;
    }
    for (const auto& item : interrupted) {
      if (IsPartial(item.first)) {
        continue;  // a leftover the next scan removes
      }
      auto before = start.find(item.first);
      auto after = finished.find(item.first);
      const bool asBefore = before != start.end() && before->second == item.second;
      const bool asAfter = after != finished.end() && after->second == item.second;
      EXPECT_TRUE(asBefore || asAfter)
          << c.name << ": " << item.first << " is " << ::testing::PrintToString(item.second);
    }

    RunResult completion = Run({"src", "dst"});
    EXPECT_EQ(completion.err, "") << c.name;
    EXPECT_EQ(completion.exitStatus, 0) << c.name << "\n" << completion.out;
    EXPECT_EQ(Snapshot(), finished) << c.name;
    ExpectRun(Run({"src", "dst"}), CommandRun(TwoWayPair("src", "dst", "", "")), 0,
              std::string(c.name) + ", run once more");
    Remove("src");
    Remove("dst");
  }
}

}  // namespace
}  // namespace e2e
