// Randomised tree pairs, checked against what must hold for any pair rather than against a
// stored output: nothing is lost, every line tells of something done, the exit status says
// whether a problem was reported, and a second run finds nothing to do.
//
// The seed is printed at the start; TANDREL_PROPERTY_SEED=N runs the same pairs again, and
// TANDREL_PROPERTY_CASE=K only the K-th of them.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr int kCases = 300;
// Levels count from 0 at the top of a side. Entry makes directories at levels 0 to 2, so what lies
// at level 3 is files.
constexpr int kDeepestLevel = 3;

// Names that differ only in case, and some that do not.
const char* const kNames[] = {"a", "A", "b.TXT", "B.txt", "b.txt", "ab", "aB", "Ab"};

// Stamps at the two-second steps and at both ends of what a stamp holds, and past them.
const std::int64_t kStamps[] = {
    kEarliestStamp - 400 * kDay,
    kEarliestStamp,
    kEarliestStamp + 1,
    kEarliestStamp + 2,
    kBaseTime - 1,
    kBaseTime,
    kBaseTime + 1,
    kBaseTime + 2,
    kBaseTime + 3,
    kLatestStamp,
    kLatestStamp + 1,
    kLatestStamp + 400 * kDay,
};

// The time a copy carries: clamped to what a stamp holds and floored to an even second.
std::int64_t StampSeconds(std::int64_t mtime) {
  // The value is clamped first and made even afterwards, so a limit that is odd comes out even as
  // well. Within the range, 1001 becomes 1000 and 1000 stays. Two files whose values agree here
  // count as equally old.
  std::int64_t seconds = mtime < kEarliestStamp ? kEarliestStamp : mtime;
  seconds = seconds > kLatestStamp ? kLatestStamp : seconds;
  return seconds - seconds % 2;
}

// Only the letters a to z are changed, whatever the locale. "b.TXT", "B.txt" and "b.txt" all
// become "B.TXT".
std::string Folded(const std::string& text) {
  std::string folded = text;
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return folded;
}

// Without a slash rfind returns npos, and adding 1 wraps that to 0, so the whole path is returned.
std::string LeafOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A text shorter than the prefix compares as different, so it needs no check of its own.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The length is checked first because the subtraction would otherwise wrap round and compare
  // would throw.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One entry of a generated tree.
struct Generated {
  char kind = 'f';  // 'f' file, 'd' directory
  std::string contents;
  std::int64_t mtime = kBaseTime;
  // Used for directories alone. A map hands out its names in a fixed order, which Mutate relies on
  // to draw its random numbers in the same order on each replay.
  std::map<std::string, Generated> children;
};
using Level = std::map<std::string, Generated>;

// Makes the trees of one case from a single random engine. The result depends on the seed and on
// the exact order of the draws, so adding, removing or moving a draw changes the trees that a
// known seed gives. The standard leaves the distributions' algorithms open, so a seed is sure to
// repeat its trees only with the same standard library.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }

  template <typename T, std::size_t n>
  const T& Pick(const T (&items)[n]) {
    return items[std::uniform_int_distribution<std::size_t>(0, n - 1)(random_)];
  }

  Generated File() {
    Generated file;
    // The counter gives each file made here contents of its own within the case. CheckRun depends
    // on that: it tells by the contents which source file a copy came from.
    file.contents = "contents " + std::to_string(++made_);
    file.mtime = Pick(kStamps);
    return file;
  }

  Generated Entry(int level) {
    // At the deepest level the first condition is false, which ends the recursion and also spends
    // no random number.
    if (level < kDeepestLevel && Chance(0.35)) {
      Generated directory;
      directory.kind = 'd';
      directory.children = Tree(level + 1);
      return directory;
    }
    return File();
  }

  Level Tree(int level) {
    Level entries;
    for (const char* name : kNames) {
      // The top level is filled more densely than those below it, so the sides have enough to
      // compare while the trees stay small.
      if (Chance(level == 0 ? 0.5 : 0.3)) {
        entries[name] = Entry(level);
      }
    }
    return entries;
  }

  // A side of a pair: `base` with some entries gone, changed, turned into the other kind or
  // added, so that the two sides share much of their shape.
  Level Mutate(const Level& base, int level) {
    Level entries;
    for (const auto& entry : base) {
      if (Chance(0.15)) {
        continue;
      }
      if (Chance(0.1)) {
        // A directory turns into a file, which sets up a conflict of types with the other side. A
        // file is drawn afresh and may become a directory or another file.
        entries[entry.first] = entry.second.kind == 'd' ? File() : Entry(level);
        continue;
      }
      Generated copy = entry.second;
      if (copy.kind == 'd') {
        copy.children = Mutate(copy.children, level + 1);
      } else if (Chance(0.5)) {
        // Half of the remaining files get new contents and a new stamp, which gives the two sides
        // different versions of one name. The other half stay identical to the base.
        copy = File();
      }
      entries[entry.first] = copy;
    }
    // This goes over the names still free, so one that was dropped above may come back as a
    // different entry.
    for (const char* name : kNames) {
      if (entries.count(name) == 0 && Chance(0.1)) {
        entries[name] = Entry(level);
      }
    }
    return entries;
  }

 private:
  std::mt19937_64 random_;
  int made_ = 0;
};

// A directory is listed before what lies in it, so that creating the entries in this order finds
// each parent in place.
void AddEntries(const std::string& path, const Level& level, std::vector<Entry>* entries) {
  for (const auto& item : level) {
    const std::string itemPath = path + "/" + item.first;
    if (item.second.kind == 'd') {
      entries->push_back({itemPath, 'd', ""});
      AddEntries(itemPath, item.second.children, entries);
    } else {
      entries->push_back({itemPath, 'f', item.second.contents, item.second.mtime});
    }
  }
}

// Lists a tree for the failure message, with stamp and contents for files alone, since those are
// what the checks compare for a copy.
std::string Describe(const Tree& tree) {
  std::ostringstream out;
  for (const auto& entry : tree) {
    out << "  " << entry.first << " " << entry.second.type;
    if (entry.second.type == 'f') {
      out << " " << entry.second.mtime << " \"" << entry.second.contents << "\"";
    }
    out << "\n";
  }
  return out.str();
}

// The path below `side` ("src" or "dst") of `path`, or "" when it is not below it.
std::string Below(const std::string& side, const std::string& path) {
  // The slash belongs to the prefix, so "src" itself gives "", and so would a path such as
  // "srcx/a".
  return StartsWith(path, side + "/") ? path.substr(side.size() + 1) : "";
}

// Checks one finished run against the trees before and after it; returns what is wrong.
std::vector<std::string> CheckRun(const Tree& before, const Tree& after, const RunResult& result,
                                  bool oneWay) {
  // Faults are gathered and not reported at once, so one failure message can show everything wrong
  // with a case.
  std::vector<std::string> faults;
  auto fault = [&faults](const std::string& text) { faults.push_back(text); };
  // An abnormal end does not stop the checks, because what such a run did to the trees is still of
  // interest.
  if (result.hung || result.signal != 0 || !result.err.empty()) {
    fault("the run did not end normally: signal " + std::to_string(result.signal) +
          ", standard error \"" + result.err + "\"");
  }

  // A file of the source side of a pass whose path matches `target` ignoring case, with
  // these contents; with `sameName`, one whose own name is spelled as the target's.
  auto sourceOf = [&before](const std::string& sourceSide, const std::string& target,
                            const Node& copy, bool sameName) -> const Node* {
    const std::string targetSide = sourceSide == "src" ? "dst" : "src";
    // The whole path is folded, directories included: "dst/AB/b.txt" may have come from
    // "src/ab/B.TXT", since an existing directory is used whatever the case of its name.
    const std::string wanted = Folded(Below(targetSide, target));
    for (const auto& entry : before) {
      const std::string below = Below(sourceSide, entry.first);
      if (!below.empty() && entry.second.type == 'f' && Folded(below) == wanted &&
          entry.second.contents == copy.contents &&
          (!sameName || LeafOf(below) == LeafOf(target))) {
        // The pointer leads into `before` and stays valid as long as that tree does.
        return &entry.second;
      }
    }
    return nullptr;
  };
  auto at = [](const Tree& tree, const std::string& path) -> const Node* {
    auto found = tree.find(path);
    return found == tree.end() ? nullptr : &found->second;
  };

  std::set<std::string> changed;  // the paths the lines say were made or replaced
  bool problem = false;
  // Set by the heading of each pass and used by the file lines after it, so a line is judged by
  // the direction of the pass it stands in.
  std::string sourceSide;
  std::vector<std::string> lines;
  std::istringstream out(result.out);
  for (std::string line; std::getline(out, line);) {
    lines.push_back(line);
  }
  // Lines that must match exactly and say nothing about single entries. The names are those passed
  // by the test, and a one-way source also appears as "src", without its marker.
  static const char* const kFrame[] = {"Beginning synchronisation...",
                                       "",
                                       "Reading primary directory. (src)",
                                       "Reading secondary directory. (dst)",
                                       "Performing synchronisation first pass.",
                                       "Performing synchronisation second pass.",
                                       "Synchronisation finished. Program exiting."};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // A failure is told on the line after the action it belongs to, so each action is read
    // together with its successor.
    const std::string next = i + 1 < lines.size() ? lines[i + 1] : "";
    bool framing = false;
    for (const char* frame : kFrame) {
      framing = framing || line == frame;
    }
    if (framing) {
      continue;
    }
    // The heading names the directory being written first, so "dst with src" means that src is the
    // source of this pass.
    if (line == " (Tandrel directory dst with src.)") {
      sourceSide = "src";
      continue;
    }
    if (line == " (Tandrel directory src with dst.)") {
      if (oneWay) {
        fault("a second pass in a one-way pair");
      }
      sourceSide = "dst";
      continue;
    }
    // When the date could not be set, the copy's stamp proves nothing and is not compared. The
    // message itself still counts as a problem when its turn comes.
    const bool stampLost = next == "Couldn't update the date and time of target file.";
    if (StartsWith(line, "Creating directory ") && EndsWith(line, ".")) {
      // The words in front take 19 characters and the full stop one, hence the 20. "Creating
      // directory dst/a." has 25 characters and leaves the 5 of "dst/a". The other kinds of line
      // are cut in the same way.
      const std::string target = line.substr(19, line.size() - 20);
      if (StartsWith(next, "Could not make directory ")) {
        continue;  // checked below: nothing changed there
      }
      const Node* made = at(after, target);
      if (at(before, target) != nullptr || made == nullptr || made->type != 'd') {
        fault("\"" + line + "\" but no new directory there");
      }
      changed.insert(target);
    } else if (StartsWith(line, "Adding file ") && EndsWith(line, ".")) {
      const std::string target = line.substr(12, line.size() - 13);
      // A failed addition is not put into `changed`, so the comparison at the end reports anything
      // that appeared there after all. The failure line is counted on the next turn.
      if (next == "Could not add file " + target + "!") {
        continue;
      }
      const Node* added = at(after, target);
      // An added file takes its name from the source, so the spelling must match exactly. An
      // update keeps the target's spelling, so there the case may differ.
      const Node* source = added == nullptr ? nullptr : sourceOf(sourceSide, target, *added, true);
      if (at(before, target) != nullptr || added == nullptr || added->type != 'f' ||
          source == nullptr || (!stampLost && added->mtime != StampSeconds(source->mtime))) {
        fault("\"" + line + "\" but no copy of a source file of that name there");
      }
      changed.insert(target);
    } else if (StartsWith(line, "Updating file ") && EndsWith(line, ".")) {
      const std::string target = line.substr(14, line.size() - 15);
      if (StartsWith(next, "Could not update file " + target + " with file ")) {
        continue;
      }
      const Node* old = at(before, target);
      const Node* updated = at(after, target);
      const Node* source =
          updated == nullptr ? nullptr : sourceOf(sourceSide, target, *updated, false);
      // The source must be later after rounding. Files of 1000 and 1001 seconds both count as
      // 1000, so an update between them would be a fault.
      if (old == nullptr || old->type != 'f' || updated == nullptr || source == nullptr ||
          StampSeconds(source->mtime) <= StampSeconds(old->mtime) ||
          (!stampLost && updated->mtime != StampSeconds(source->mtime))) {
        fault("\"" + line + "\" but no later source file of that name copied there");
      }
      changed.insert(target);
    } else if (StartsWith(line, "Cannot synchronise ") && EndsWith(line, ":")) {
      const std::string pair = line.substr(19, line.size() - 20);
      // Splitting at the first " and " works because none of the generated names contains it.
      const std::size_t middle = pair.find(" and ");
      const Node* left = at(before, pair.substr(0, middle));
      const Node* right =
          middle == std::string::npos ? nullptr : at(before, pair.substr(middle + 5));
      // The two comparisons with 'd' agree when both are directories or neither is, so this
      // accepts the line only for one of each.
      if (left == nullptr || right == nullptr || (left->type == 'd') == (right->type == 'd') ||
          next != " Objects are not the same type. (One is directory, one is not.)") {
        fault("\"" + line + "\" but no directory and file there");
      }
      problem = true;
      // The explanation on the next line has just been checked. It is stepped over here, since on
      // its own it would count as a line of no known form.
      ++i;
    } else if (StartsWith(line, "Could not ") || StartsWith(line, " Directory ") ||
               StartsWith(line, "Couldn't update ") || StartsWith(line, "Skipping ")) {
      problem = true;
    } else {
      // A message that is not listed here is a fault, so a new or altered one has to be added to
      // these checks.
      fault("a line of no known form: \"" + line + "\"");
    }
  }
  if (result.exitStatus != (problem ? 1 : 0)) {
    fault("exit status " + std::to_string(result.exitStatus) +
          (problem ? " after a problem line" : " without a problem line"));
  }

  // Nothing is lost, unless a strictly later file of the same name replaced it.
  for (const auto& entry : before) {
    const Node* now = at(after, entry.first);
    // An entry that has turned into the other kind counts as lost, since what it was before is
    // gone.
    if (now == nullptr || now->type != entry.second.type) {
      fault(entry.first + " is lost");
    } else if (*now != entry.second && changed.count(entry.first) == 0) {
      fault(entry.first + " changed without an \"Updating file\" line");
    }
  }
  // Nothing new but what a line tells of.
  for (const auto& entry : after) {
    // The counterpart of the loop above: a path that is new must have been named by a line
    // reporting success.
    if (before.count(entry.first) == 0 && changed.count(entry.first) == 0) {
      fault(entry.first + " appeared without a line");
    }
  }
  return faults;
}

std::uint64_t SeedForThisRun() {
  const char* given = std::getenv("TANDREL_PROPERTY_SEED");
  // An empty variable counts as unset, so the seed then comes from the clock.
  if (given != nullptr && given[0] != '\0') {
    return std::strtoull(given, nullptr, 10);
  }
  // The remainder keeps the seed at ten digits or fewer, which is easy to copy from a log.
  return static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) %
         1000000007u;
}

using E2ePropertyTest = EndToEndTest;

TEST_F(E2ePropertyTest, RandomTreePairsLoseNothingAndSettleInOneRun) {
  TANDREL_POSIX_ONLY("names that differ only in case");
  const std::uint64_t seed = SeedForThisRun();
  const char* onlyCase = std::getenv("TANDREL_PROPERTY_CASE");
  // -1 stands for all cases. A number of kCases or more matches none, and the test then passes
  // without running a pair.
  const int only = onlyCase != nullptr && onlyCase[0] != '\0' ? std::atoi(onlyCase) : -1;
  std::cout << "[ seed     ] " << seed << " (replay with TANDREL_PROPERTY_SEED=" << seed << ")"
            << std::endl;
  RecordProperty("seed", std::to_string(seed));
  int failed = 0;
  // Three failing cases are enough to look into, so the loop ends early and the log stays
  // readable.
  for (int index = 0; index < kCases && failed < 3; ++index) {
    if (only >= 0 && index != only) {
      continue;
    }
    // Each case has a generator of its own, worked out from the seed and the index, so one case
    // can be repeated without those before it. Seed 7 and case 2 give 7 * 1000003 + 2 = 7000023.
    // An overflow wraps round and does no harm.
    Generator generator(seed * 1000003u + static_cast<std::uint64_t>(index));
    const Level base = generator.Tree(0);
    // Both sides are changed copies of the same base, so many names occur on both and lead to
    // updates and conflicts, not just to additions.
    const Level source = generator.Mutate(base, 0);
    const Level destination = generator.Mutate(base, 0);
    const bool oneWay = generator.Chance(0.3);
    std::vector<Entry> entries = {{"src", 'd', ""}, {"dst", 'd', ""}};
    AddEntries("src", source, &entries);
    AddEntries("dst", destination, &entries);
    Make(entries);

    const Tree before = Snapshot();
    const std::vector<std::string> args = {oneWay ? "!src" : "src", "dst"};
    const RunResult first = Run(args);
    const Tree afterFirst = Snapshot();
    std::vector<std::string> faults = CheckRun(before, afterFirst, first, oneWay);
    const RunResult second = Run(args);
    const Tree afterSecond = Snapshot();
    // The second run is held to the same rules, with the tree left by the first as its starting
    // point.
    for (const std::string& problem : CheckRun(afterFirst, afterSecond, second, oneWay)) {
      faults.push_back("second run: " + problem);
    }
    std::istringstream secondLines(second.out);
    for (std::string line; std::getline(secondLines, line);) {
      // An action line is a fault in the second run even if it is true, because the first run
      // should have left nothing to do. Conflicts of type may be reported again, since a run does
      // not resolve them.
      if (StartsWith(line, "Creating directory ") || StartsWith(line, "Adding file ") ||
          StartsWith(line, "Updating file ")) {
        faults.push_back("second run: \"" + line + "\"");
      }
    }
    if (!faults.empty()) {
      ++failed;
      std::string list;
      for (const std::string& problem : faults) {
        list += "  " + problem + "\n";
      }
      ADD_FAILURE() << "case " << index << " of seed " << seed << " (TANDREL_PROPERTY_SEED=" << seed
                    << " TANDREL_PROPERTY_CASE=" << index << "), "
                    << (oneWay ? "one-way" : "two-way") << ":\n"
                    << list << "before:\n"
                    << Describe(before) << "first run:\n"
                    << first.out << "second run:\n"
                    << second.out;
    }
    // The next case starts without either directory, so nothing from this one can mix into its
    // trees.
    Remove("src");
    Remove("dst");
  }
}

}  // namespace
}  // namespace e2e
