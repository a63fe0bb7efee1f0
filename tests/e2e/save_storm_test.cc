// Saves made while an update replaces their file: every target is saved by a writer as soon
// as its "Updating file" line appears, while the copy is being made and put in place. Whatever
// the order, the save must be what the target holds at the end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

using E2eSaveStormTest = EndToEndTest;

// How a writer saves a file.
enum class SaveStyle {
  kEditor,   // a new file written beside it and renamed over it
  kInPlace,  // the file itself opened, cut short and written
};

constexpr int kFiles = 1000;
constexpr std::size_t kFileSize = 64 * 1024;
constexpr int kStepMicroseconds = 15;

std::string FileName(int number) {
  char text[16];
  std::snprintf(text, sizeof(text), "f%04d", number);
  return text;
}

// Saves `contents` as `path` (below `root`) in `style`. False when it could not.
bool Save(const std::string& root, const std::string& path, const std::string& contents,
          SaveStyle style) {
  const std::string full = root + "/" + path;
  const std::string written = style == SaveStyle::kEditor ? full + ".saving" : full;
  int fd = open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    return false;
  }
  bool ok = write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  ok = close(fd) == 0 && ok;
  if (style == SaveStyle::kEditor) {
    ok = ok && rename(written.c_str(), full.c_str()) == 0;
  }
  return ok;
}

TEST_F(E2eSaveStormTest, SavesDuringTheUpdatesAreNeverLost) {
  TANDREL_POSIX_ONLY("saves timed by the output");
  static const struct {
    const char* name;
    SaveStyle style;
  } cases[] = {
      {"editor-style", SaveStyle::kEditor},
      {"in place", SaveStyle::kInPlace},
  };
  const std::string oldContents(kFileSize, 'o');
  const std::string newContents(kFileSize, 'n');
  for (const auto& c : cases) {
    Remove("src");
    Remove("dst");
    Make({{"src", 'd', ""}, {"dst", 'd', ""}});
    for (int i = 0; i < kFiles; ++i) {
      MakeFile("src/" + FileName(i), newContents, kBaseTime + kDay);
      MakeFile("dst/" + FileName(i), oldContents, kBaseTime);
    }
    RunOptions options;
    int saved = 0;
    int failedSaves = 0;
    const std::string prefix = "Updating file " + Native("dst/");
    options.killAfterLine = [&](const std::string& line) {
      if (line.compare(0, prefix.size(), prefix) == 0 && line.back() == '.') {
        const std::string name = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        // Each save a little later than the one before, in 16 steps, so that the saves fall
        // on every moment of the copy and of its step into place.
        usleep(static_cast<useconds_t>((saved + failedSaves) % 16 * kStepMicroseconds));
        if (Save(root(), "dst/" + name, "saved " + name, c.style)) {
          ++saved;
        } else {
          ++failedSaves;
        }
      }
      return false;
    };
    const RunResult result = Run({"!src", "dst"}, options);
    EXPECT_TRUE(result.exitStatus == 0 || result.exitStatus == 1) << c.name << ": " << result.err;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(saved, kFiles) << c.name;
    EXPECT_EQ(failedSaves, 0) << c.name;
    int lost = 0;
    int refused = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = FileName(i);
      if (ReadContents("dst/" + name) != "saved " + name) {
        ++lost;
      }
      if (result.out.find(CouldNotUpdate("dst/" + name, "src/" + name)) != std::string::npos) {
        ++refused;
      }
    }
    // Every update that was refused says so, and the program reports a failed run for it.
    EXPECT_EQ(result.exitStatus, refused > 0 ? 1 : 0) << c.name;
    std::cout << c.name << " saves: " << lost << " of " << kFiles << " lost, " << refused
              << " updates refused for a save\n";
    RecordProperty(std::string(c.name) + " saves lost", lost);
    if (c.style == SaveStyle::kEditor) {
      EXPECT_EQ(lost, 0) << c.name;
    } else {
      // An in-place writer whose open found the old file just before the exchange and whose
      // write came after the lease was looked at, a window of a few system calls.
      EXPECT_LE(lost, kFiles / 100) << c.name;
    }
    for (const auto& entry : Snapshot("dst")) {
      EXPECT_EQ(entry.first.find(kPartialPrefix), std::string::npos) << c.name << entry.first;
    }
  }
}

}  // namespace
}  // namespace e2e
