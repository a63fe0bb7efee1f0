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

// The target list of one directory, searchable as FindEntry searches it.
// Invariants: when `indexed_`, `exact_` holds every entry sorted by name byte for byte, entries
// of equal names in list order; once `foldedBuilt_`, `folded_` holds them sorted ignoring case,
// entries of equal folded names in list order (empty when there was no memory for it).
// `hint_` is where the next exact match is looked for first.
class TargetLookup {
 public:
  explicit TargetLookup(DirEntry* list) : first_(list == nullptr ? nullptr : FirstEntry(list)) {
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

  DirEntry* Find(const DirEntry* entry) {
    if (!indexed_) {
      return FindEntry(entry, first_);
    }
    const char* name = entry->record.name;
    // Source lists come in the same order, so a match is most often the entry after the last
    // one; it is the first of its name when the entry before it sorts lower.
    if (hint_ < exact_.size() && std::strcmp(exact_[hint_]->record.name, name) == 0 &&
        (hint_ == 0 || std::strcmp(exact_[hint_ - 1]->record.name, name) < 0)) {
      return exact_[hint_++];
    }
    auto exact = std::lower_bound(
        exact_.begin(), exact_.end(), name,
        [](const DirEntry* a, const char* key) { return std::strcmp(a->record.name, key) < 0; });
    if (exact != exact_.end() && std::strcmp((*exact)->record.name, name) == 0) {
      hint_ = static_cast<std::size_t>(exact - exact_.begin()) + 1;
      return *exact;
    }
    if (!foldedBuilt_) {
      BuildFolded();
    }
    if (folded_.empty()) {
      return FindEntry(entry, first_);
    }
    auto folded = std::lower_bound(
        folded_.begin(), folded_.end(), name,
        [](const DirEntry* a, const char* key) { return CompareFolded(a->record.name, key) < 0; });
    if (folded != folded_.end() && CompareFolded((*folded)->record.name, name) == 0) {
      return *folded;
    }
    return nullptr;
  }

 private:
  // Built at the first name without an exact match: a pass over synchronised trees never
  // needs it.
  void BuildFolded() {
    foldedBuilt_ = true;
    try {
      folded_.reserve(exact_.size());
    } catch (const std::bad_alloc&) {
      return;
    }
    for (DirEntry* entry = first_; entry != nullptr; entry = entry->Next()) {
      folded_.push_back(entry);
    }
    std::stable_sort(folded_.begin(), folded_.end(), [](const DirEntry* a, const DirEntry* b) {
      return CompareFolded(a->record.name, b->record.name) < 0;
    });
  }

  DirEntry* first_;
  bool indexed_ = false;
  bool foldedBuilt_ = false;
  std::size_t hint_ = 0;
  std::vector<DirEntry*> exact_;
  std::vector<DirEntry*> folded_;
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
      if (platform::MakeDirectory(targetPath) != 0) {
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
  TargetLookup lookup(targetList);
  for (DirEntry* entry = FirstEntry(sourceList); entry != nullptr; entry = entry->Next()) {
    if (!FitsPath(source, entry)) {
      TruncatePath(source, sourceLength);
      ReportTooLong(*source, entry->record.name);
      continue;
    }
    DirEntry* found = lookup.Find(entry);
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
  DirEntry* folded = nullptr;
  for (DirEntry* candidate = list; candidate != nullptr; candidate = candidate->Next()) {
    if (std::strcmp(candidate->record.name, entry->record.name) == 0) {
      return candidate;
    }
    if (folded == nullptr && CompareFolded(candidate->record.name, entry->record.name) == 0) {
      folded = candidate;
    }
  }
  return folded;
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
