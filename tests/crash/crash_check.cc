// Checks a target tree after a power cut against the two trees a run started from.
//
//   crash_check cut BEFORE SOURCE TREE [--complete] [--fat]
//       BEFORE is the target tree as it was before the run, SOURCE the source tree the run
//       read, TREE the target tree as the cut left it. Every file of SOURCE that the run adds
//       (none in BEFORE) or updates (strictly later stamp than in BEFORE) must be in TREE
//       absent (an add only), as its old version (exact bytes and old stamp) or as the
//       complete new version with the source's stamp; every other file of BEFORE must be
//       exactly as it was. With --complete (a cut after the run's last line) every added or
//       updated file must be complete. Nothing else may be in TREE but directories of either
//       tree and the program's leftovers (".tandrel-partial-" names). With --fat (the tree
//       is on a FAT, which has no journal) a copy of the run may also be found in any state
//       under the earliest stamp a FAT holds (1 January 1980, 00:00, in any zone), which the
//       program gives it until its step into place is on the device: older than its source,
//       it is replaced by the next run. Not with --complete.
//   crash_check merged BEFORE SOURCE TREE
//       TREE holds exactly the files of BEFORE and SOURCE, each in the version with the later
//       stamp (the one of BEFORE at equal stamps), leftovers apart.
//
// Prints one line per fault (the first 8, then their count) and exits 1 when there is one.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr char kLeftoverPrefix[] = ".tandrel-partial-";

struct File {
  std::string bytes;
  long long stamp = 0;  // modification time, in whole seconds
};

struct Tree {
  std::map<std::string, File> files;  // by path relative to the top
  std::set<std::string> directories;
  std::set<std::string> leftovers;
  std::set<std::string> others;  // neither file nor directory
};

bool IsLeftover(const fs::path& path) {
  return path.filename().string().rfind(kLeftoverPrefix, 0) == 0;
}

bool ReadTree(const std::string& top, Tree* tree) {
  std::error_code error;
  fs::recursive_directory_iterator walk(top, error), end;
  if (error) {
    std::printf("cannot read %s: %s\n", top.c_str(), error.message().c_str());
    return false;
  }
  for (; walk != end; walk.increment(error)) {
    if (error) {
      std::printf("cannot read below %s: %s\n", top.c_str(), error.message().c_str());
      return false;
    }
    const fs::path& path = walk->path();
    std::string relative = fs::relative(path, top).generic_string();
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
      std::printf("cannot look at %s\n", path.c_str());
      return false;
    }
    if (IsLeftover(path)) {
      tree->leftovers.insert(relative);
      if (S_ISDIR(status.st_mode)) {
        walk.disable_recursion_pending();
      }
    } else if (S_ISDIR(status.st_mode)) {
      tree->directories.insert(relative);
    } else if (S_ISREG(status.st_mode)) {
      std::ifstream input(path, std::ios::binary);
      std::ostringstream bytes;
      bytes << input.rdbuf();
      if (!input && status.st_size != 0) {
        std::printf("cannot read %s\n", path.c_str());
        return false;
      }
      File& file = tree->files[relative];
      file.bytes = bytes.str();
      file.stamp = status.st_mtim.tv_sec;
    } else {
      tree->others.insert(relative);
    }
  }
  return true;
}

class Faults {
 public:
  void Add(const std::string& text) {
    if (++count_ <= 8) {
      std::printf("  %s\n", text.c_str());
    }
  }
  int Finish() const {
    if (count_ > 8) {
      std::printf("  ... %d faults in all\n", count_);
    }
    return count_ == 0 ? 0 : 1;
  }

 private:
  int count_ = 0;
};

bool Same(const File& a, const File& b) { return a.bytes == b.bytes && a.stamp == b.stamp; }

std::string Folded(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// The file of `tree` at `path`; where there is none, one whose name differs only in case (on
// FAT a repair can leave a file under its short name in capitals: it is the same file to the
// driver and to the program). Null when there is neither.
const File* Find(const Tree& tree, const std::string& path, std::string* foundPath) {
  auto exact = tree.files.find(path);
  if (exact != tree.files.end()) {
    *foundPath = path;
    return &exact->second;
  }
  for (const auto& [other, file] : tree.files) {
    if (Folded(other) == Folded(path)) {
      *foundPath = other;
      return &file;
    }
  }
  return nullptr;
}

bool HoldsIgnoringCase(const std::map<std::string, File>& files, const std::string& path) {
  for (const auto& entry : files) {
    if (Folded(entry.first) == Folded(path)) {
      return true;
    }
  }
  return false;
}

std::string Describe(const File& found, const File* old, const File& wanted) {
  std::ostringstream text;
  text << found.bytes.size() << " bytes stamped " << found.stamp;
  if (found.bytes.empty()) {
    text << " (empty";
  } else if (found.bytes.size() < wanted.bytes.size()) {
    text << " (short";
  } else {
    text << " (wrong bytes";
  }
  text << ", stamp " << (found.stamp >= wanted.stamp ? "at or after" : "before") << " the source's "
       << wanted.stamp << ")";
  text << "; new version " << wanted.bytes.size() << " bytes";
  if (old != nullptr) {
    text << ", old version " << old->bytes.size() << " bytes stamped " << old->stamp;
  }
  return text.str();
}

// Directories and odd entries of `tree` that neither `before` nor `source` holds.
void CheckOthers(const Tree& tree, const Tree& before, const Tree& source, Faults* faults) {
  for (const std::string& directory : tree.directories) {
    if (!before.directories.count(directory) && !source.directories.count(directory)) {
      faults->Add(directory + ": a directory neither tree holds");
    }
  }
  for (const std::string& other : tree.others) {
    faults->Add(other + ": neither a file nor a directory");
  }
  for (const auto& [path, file] : tree.files) {
    if (!HoldsIgnoringCase(before.files, path) && !HoldsIgnoringCase(source.files, path)) {
      faults->Add(path + ": a file neither tree holds (" + std::to_string(file.bytes.size()) +
                  " bytes stamped " + std::to_string(file.stamp) + ")");
    }
  }
}

// The latest reading, in any zone, of the earliest stamp a FAT holds: 1 January 1980, 00:00
// at UTC-14.
constexpr long long kEarliestFatStampAnywhere = 315532800 + 14 * 3600;

int CheckCut(const Tree& before, const Tree& source, const Tree& tree, bool complete, bool fat) {
  Faults faults;
  for (const auto& [path, old] : before.files) {
    auto newer = source.files.find(path);
    if (newer != source.files.end() && newer->second.stamp > old.stamp) {
      continue;  // an update, checked below
    }
    std::string name;
    const File* found = Find(tree, path, &name);
    if (found == nullptr) {
      faults.Add(path + ": a file the run leaves alone is gone");
    } else if (!Same(*found, old)) {
      faults.Add(name +
                 ": a file the run leaves alone changed: " + std::to_string(found->bytes.size()) +
                 " bytes stamped " + std::to_string(found->stamp));
    }
  }
  for (const auto& [path, wanted] : source.files) {
    auto oldEntry = before.files.find(path);
    const File* old = oldEntry == before.files.end() ? nullptr : &oldEntry->second;
    if (old != nullptr && wanted.stamp <= old->stamp) {
      continue;  // not copied
    }
    std::string name;
    const File* found = Find(tree, path, &name);
    if (found == nullptr) {
      if (old != nullptr) {
        faults.Add(path + ": updated file gone, old version lost");
      } else if (complete) {
        faults.Add(path + ": added file missing after the run's last line");
      }
      continue;
    }
    if (Same(*found, wanted)) {
      continue;
    }
    if (old != nullptr && Same(*found, *old)) {
      if (complete) {
        faults.Add(name + ": still the old version after the run's last line");
      }
      continue;
    }
    if (fat && !complete && found->stamp <= kEarliestFatStampAnywhere &&
        found->stamp < wanted.stamp) {
      continue;  // unfinished, and older than its source
    }
    faults.Add(name + ": " + Describe(*found, old, wanted));
  }
  CheckOthers(tree, before, source, &faults);
  return faults.Finish();
}

int CheckMerged(const Tree& before, const Tree& source, const Tree& tree) {
  Faults faults;
  std::map<std::string, File> wanted = before.files;
  for (const auto& [path, file] : source.files) {
    auto old = wanted.find(path);
    if (old == wanted.end() || file.stamp > old->second.stamp) {
      wanted[path] = file;
    }
  }
  for (const auto& [path, file] : wanted) {
    std::string name;
    const File* found = Find(tree, path, &name);
    if (found == nullptr) {
      faults.Add(path + ": missing");
    } else if (!Same(*found, file)) {
      faults.Add(name + ": " + std::to_string(found->bytes.size()) + " bytes stamped " +
                 std::to_string(found->stamp) + ", not " + std::to_string(file.bytes.size()) +
                 " bytes stamped " + std::to_string(file.stamp));
    }
  }
  CheckOthers(tree, before, source, &faults);
  return faults.Finish();
}

}  // namespace

int main(int argc, char** argv) {
  bool cut = argc >= 5 && std::strcmp(argv[1], "cut") == 0;
  bool merged = argc == 5 && std::strcmp(argv[1], "merged") == 0;
  bool complete = false;
  bool fat = false;
  bool known = true;
  for (int i = 5; cut && i < argc; ++i) {
    if (std::strcmp(argv[i], "--complete") == 0) {
      complete = true;
    } else if (std::strcmp(argv[i], "--fat") == 0) {
      fat = true;
    } else {
      known = false;
    }
  }
  if (!(merged || (cut && known))) {
    std::fprintf(stderr,
                 "usage: %s cut BEFORE SOURCE TREE [--complete] [--fat]\n"
                 "       %s merged BEFORE SOURCE TREE\n",
                 argv[0], argv[0]);
    return 2;
  }
  Tree before, source, tree;
  if (!ReadTree(argv[2], &before) || !ReadTree(argv[3], &source) || !ReadTree(argv[4], &tree)) {
    return 1;
  }
  return merged ? CheckMerged(before, source, tree) : CheckCut(before, source, tree, complete, fat);
}
