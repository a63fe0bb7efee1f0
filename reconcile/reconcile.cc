#include "reconcile/reconcile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/console.h"
#include "reconcile/file_copier.h"
#include "snapshot/path.h"

namespace {

// Target lists longer than this get a sorted index for the lookup, so that a directory of
// many entries costs n log n comparisons rather than n squared.
constexpr std::size_t kIndexThreshold = 32;

unsigned char FoldCase(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// Orders names ignoring the case of the ASCII letters; 0 when they match that way.
int CompareFolded(const char* left, const char* right) {
  const auto* a = reinterpret_cast<const unsigned char*>(left);
  const auto* b = reinterpret_cast<const unsigned char*>(right);
  while (*a != 0 && FoldCase(*a) == FoldCase(*b)) {
    ++a;
    ++b;
  }
  return static_cast<int>(FoldCase(*a)) - static_cast<int>(FoldCase(*b));
}

bool IsDirectory(const DirEntry* entry) { return (entry->record.attribute & kAttrDirectory) != 0; }

bool NameBefore(const DirEntry* a, const DirEntry* b) {
  return std::strcmp(a->record.name, b->record.name) < 0;
}

bool FoldedBefore(const DirEntry* a, const DirEntry* b) {
  return CompareFolded(a->record.name, b->record.name) < 0;
}

bool SameName(const DirEntry* a, const DirEntry* b) {
  return std::strcmp(a->record.name, b->record.name) == 0;
}

bool SameFoldedName(const DirEntry* a, const DirEntry* b) {
  return CompareFolded(a->record.name, b->record.name) == 0;
}

const DirEntry* Previous(const DirEntry* entry) {
  return static_cast<const DirEntry*>(entry->prev);
}

// The first node from `list` on whose name matches `entry`'s byte for byte, or null.
DirEntry* FindExact(const DirEntry* entry, DirEntry* list) {
  for (DirEntry* candidate = list; candidate != nullptr; candidate = candidate->Next()) {
    if (SameName(candidate, entry)) {
      return candidate;
    }
  }
  return nullptr;
}

// True when the list that holds `entry` has a node named byte for byte as `target`.
bool ListHoldsName(const DirEntry* entry, const DirEntry* target) {
  const DirEntry* first = entry;
  while (Previous(first) != nullptr) {
    first = Previous(first);
  }
  for (const DirEntry* node = first; node != nullptr; node = node->Next()) {
    if (SameName(node, target)) {
      return true;
    }
  }
  return false;
}

// The target list of one directory, searchable as FindEntry searches it, for the entries of
// one source list asked in list order; each target entry found by ignoring case is found for
// one source entry only.
// Invariants: when `indexed_`, `exact_` holds every target entry sorted by name byte for byte,
// entries of equal names in list order. Once `foldedBuilt_`, unless there was no memory for
// them: `folded_` holds the target entries sorted ignoring case, entries of equal folded names
// in list order; `sources_` the source entries sorted byte for byte; and for the first entry
// of each run of equal folded names in `folded_`, `claimed_` holds how many entries of the run
// are spent, taken by a source entry or passed over for having an exact twin in the source
// list. `hint_` is where the next exact match is looked for first.
class TargetLookup {
 public:
  TargetLookup(DirEntry* sourceList, DirEntry* targetList)
      : sourceFirst_(sourceList == nullptr ? nullptr : FirstEntry(sourceList)),
        first_(targetList == nullptr ? nullptr : FirstEntry(targetList)) {
    std::size_t count = 0;
    for (DirEntry* entry = first_; entry != nullptr; entry = entry->Next()) {
      ++count;
    }
    if (count <= kIndexThreshold) {
      return;
    }
    try {
      exact_.reserve(count);
    } catch (const std::bad_alloc&) {
      // Without the memory for an index the lookup stays a linear search.
      return;
    }
    for (DirEntry* entry = first_; entry != nullptr; entry = entry->Next()) {
      exact_.push_back(entry);
    }
    // The scanner hands out each directory in ascending byte order already.
    if (!std::is_sorted(exact_.begin(), exact_.end(), NameBefore)) {
      std::stable_sort(exact_.begin(), exact_.end(), NameBefore);
    }
    indexed_ = true;
  }

  // The target entry for `entry`, the next source entry of the list in list order.
  DirEntry* Find(const DirEntry* entry) {
    if (first_ == nullptr) {
      return nullptr;
    }
    DirEntry* exact = indexed_ ? FindIndexed(entry) : FindExact(entry, first_);
    if (exact != nullptr) {
      return exact;
    }
    if (!foldedBuilt_) {
      BuildFolded();
    }
    if (folded_.empty()) {
      // Without the memory for the index the lookup works from the two lists alone.
      return FindEntry(entry, first_);
    }
    auto run = std::lower_bound(folded_.begin(), folded_.end(), entry, FoldedBefore);
    if (run == folded_.end() || !SameFoldedName(*run, entry)) {
      return nullptr;
    }
    std::size_t& claimed = claimed_[static_cast<std::size_t>(run - folded_.begin())];
    for (auto candidate = run + claimed; candidate != folded_.end(); ++candidate) {
      if (!SameFoldedName(*candidate, entry)) {
        break;
      }
      ++claimed;
      if (!std::binary_search(sources_.begin(), sources_.end(), *candidate, NameBefore)) {
        return *candidate;
      }
    }
    return nullptr;
  }

 private:
  DirEntry* FindIndexed(const DirEntry* entry) {
    const char* name = entry->record.name;
    // Source lists come in the same order, so a match is most often the entry after the last
    // one; it is the first of its name when the entry before it sorts lower.
    if (hint_ < exact_.size() && std::strcmp(exact_[hint_]->record.name, name) == 0 &&
        (hint_ == 0 || std::strcmp(exact_[hint_ - 1]->record.name, name) < 0)) {
      return exact_[hint_++];
    }
    auto exact = std::lower_bound(exact_.begin(), exact_.end(), entry, NameBefore);
    if (exact != exact_.end() && SameName(*exact, entry)) {
      hint_ = static_cast<std::size_t>(exact - exact_.begin()) + 1;
      return *exact;
    }
    return nullptr;
  }

  // Built at the first name without an exact match: a pass over synchronised trees never
  // needs it. Left empty when the memory cannot be had.
  void BuildFolded() {
    foldedBuilt_ = true;
    try {
      for (DirEntry* entry = first_; entry != nullptr; entry = entry->Next()) {
        folded_.push_back(entry);
      }
      for (const DirEntry* entry = sourceFirst_; entry != nullptr; entry = entry->Next()) {
        sources_.push_back(entry);
      }
      claimed_.assign(folded_.size(), 0);
    } catch (const std::bad_alloc&) {
      folded_.clear();
      return;
    }
    std::stable_sort(folded_.begin(), folded_.end(), FoldedBefore);
    if (!std::is_sorted(sources_.begin(), sources_.end(), NameBefore)) {
      std::stable_sort(sources_.begin(), sources_.end(), NameBefore);
    }
  }

  const DirEntry* sourceFirst_;
  DirEntry* first_;
  bool indexed_ = false;
  bool foldedBuilt_ = false;
  std::size_t hint_ = 0;
  std::vector<DirEntry*> exact_;
  std::vector<DirEntry*> folded_;
  std::vector<const DirEntry*> sources_;
  std::vector<std::size_t> claimed_;
};

void ReconcileLevel(PathBuffer* source, PathBuffer* target, DirEntry* sourceList,
                    DirEntry* targetList);

// Reports an entry whose path would not fit the path limit; nothing is done for it.
void ReportTooLong(const PathBuffer& directory, const char* name) {
  bool needsSeparator =
      directory.length == 0 || directory.text[directory.length - 1] != kPathSeparator;
  const char separator[2] = {needsSeparator ? kPathSeparator : '\0', '\0'};
  PrintProblem({"Skipping ", directory.text, separator, name, ": path too long."});
}

// True when the entry's path fits in `path` (extended by its name) and, for a directory,
// leaves room to name its contents.
bool FitsPath(PathBuffer* path, const DirEntry* entry) {
  return AppendName(path, entry->record.name) && (!IsDirectory(entry) || CanHoldEntries(*path));
}

void ReconcileEntry(PathBuffer* source, PathBuffer* target, DirEntry* entry, DirEntry* found) {
  const char* sourcePath = source->text;
  const char* targetPath = target->text;
  if (found == nullptr) {
    if (IsDirectory(entry)) {
      PrintLine({"Creating directory ", targetPath, "."});
      if (platform::MakeDirectory(targetPath, sourcePath) != 0) {
        PrintProblem({"Could not make directory ", targetPath, "."});
        PrintProblem({" Directory ", targetPath, " is still unsynchronised."});
        return;
      }
      ReconcileLevel(source, target, entry->children, nullptr);
      return;
    }
    PrintLine({"Adding file ", targetPath, "."});
    if (!CopyFileWithTime(sourcePath, targetPath, platform::ReplaceMode::kAdd, 0)) {
      PrintProblem({"Could not add file ", targetPath, "!"});
    }
    return;
  }
  if (IsDirectory(entry) != IsDirectory(found)) {
    PrintProblem({"Cannot synchronise ", sourcePath, " and ", targetPath, ":"});
    PrintProblem({" Objects are not the same type. (One is directory, one is not.)"});
    return;
  }
  if (IsDirectory(entry)) {
    ReconcileLevel(source, target, entry->children, found->children);
    return;
  }
  if (IsNewer(entry->record.date, entry->record.time, found->record.date, found->record.time)) {
    PrintLine({"Updating file ", targetPath, "."});
    if (!CopyFileWithTime(sourcePath, targetPath, platform::ReplaceMode::kUpdate,
                          RecordIdentity(found->record))) {
      PrintProblem({"Could not update file ", targetPath, " with file ", sourcePath});
    }
  }
}

// One directory level. `source` and `target` hold the two directory paths; each entry's
// paths are composed in the same buffers and cut back afterwards, so a level keeps only a
// few words on the stack however deep the tree.
void ReconcileLevel(PathBuffer* source, PathBuffer* target, DirEntry* sourceList,
                    DirEntry* targetList) {
  if (sourceList == nullptr) {
    return;
  }
  const std::size_t sourceLength = source->length;
  const std::size_t targetLength = target->length;
  TargetLookup lookup(sourceList, targetList);
  for (DirEntry* entry = FirstEntry(sourceList); entry != nullptr; entry = entry->Next()) {
    // Every source entry is looked up in turn, one that is skipped below too, so that each
    // one's match does not depend on the lengths of the paths.
    DirEntry* found = lookup.Find(entry);
    if (!FitsPath(source, entry)) {
      TruncatePath(source, sourceLength);
      ReportTooLong(*source, entry->record.name);
      continue;
    }
    // Where names are case-sensitive, an entry found only by ignoring case lives under its
    // own spelling: a path spelled the source's way would name something that is not there.
    const DirEntry* targetName = found != nullptr && !kNamesIgnoreCase ? found : entry;
    if (!FitsPath(target, targetName)) {
      TruncatePath(source, sourceLength);
      TruncatePath(target, targetLength);
      ReportTooLong(*target, targetName->record.name);
      continue;
    }
    ReconcileEntry(source, target, entry, found);
    TruncatePath(source, sourceLength);
    TruncatePath(target, targetLength);
  }
}

}  // namespace

bool IsNewer(std::uint16_t sourceDate, std::uint16_t sourceTime, std::uint16_t targetDate,
             std::uint16_t targetTime) {
  return sourceDate > targetDate || (sourceDate == targetDate && sourceTime > targetTime);
}

DirEntry* FindEntry(const DirEntry* entry, DirEntry* list) {
  DirEntry* exact = FindExact(entry, list);
  if (exact != nullptr) {
    return exact;
  }
  // The source entries of the same folded name that come earlier and have no exact match
  // have taken the first matches ignoring case, one each, in list order.
  std::size_t taken = 0;
  for (const DirEntry* earlier = Previous(entry); earlier != nullptr; earlier = Previous(earlier)) {
    if (SameFoldedName(earlier, entry) && FindExact(earlier, list) == nullptr) {
      ++taken;
    }
  }
  for (DirEntry* candidate = list; candidate != nullptr; candidate = candidate->Next()) {
    if (!SameFoldedName(candidate, entry) || ListHoldsName(entry, candidate)) {
      continue;
    }
    if (taken == 0) {
      return candidate;
    }
    --taken;
  }
  return nullptr;
}

bool ReconcileDirectory(const char* sourceDir, const char* targetDir, DirEntry* sourceList,
                        DirEntry* targetList) {
  PathBuffer source;
  PathBuffer target;
  if (!SetPath(&source, sourceDir)) {
    PrintProblem({"Skipping ", sourceDir, ": path too long."});
    return true;
  }
  if (!SetPath(&target, targetDir)) {
    PrintProblem({"Skipping ", targetDir, ": path too long."});
    return true;
  }
  ReconcileLevel(&source, &target, sourceList, targetList);
  return true;
}
