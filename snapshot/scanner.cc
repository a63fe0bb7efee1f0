#include "snapshot/scanner.h"

#include <cstring>
#include <new>

#include "snapshot/path.h"

namespace {

constexpr char kSeparatorText[] = {kPathSeparator, '\0'};

std::int32_t scanStatus = ScanOk;

bool IsDots(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

std::int32_t StatusOfFindError(int dosError) {
  switch (dosError) {
    case kDosFileNotFound:
    case kDosPathNotFound:
      return ScanNotFound;
    case kDosNoMoreFiles:
      return ScanEmpty;
    default:
      return ScanFailed;
  }
}

DirEntry* ScanLevel(PathBuffer* path, std::uint32_t flags, LeftOutPath leftOut);

// Descends into `entry` when it is a subdirectory to be read; `path` holds the directory that
// contains it and `leftOut` what is left out below the entry. Returns ScanOk, or the status of
// a sub-scan that failed.
std::int32_t Examine(DirEntry* entry, PathBuffer* path, std::uint32_t flags, LeftOutPath leftOut) {
  if ((entry->record.attribute & kAttrDirectory) == 0 || (flags & ScanRecurse) == 0 ||
      IsDots(entry->record.name)) {
    return ScanOk;
  }
  std::size_t directoryLength = path->length;
  // A subdirectory whose contents could not be named within the path limit is left unread;
  // the reconcile pass reports it.
  if (!AppendName(path, entry->record.name)) {
    return ScanOk;
  }
  if (!CanHoldEntries(*path)) {
    TruncatePath(path, directoryLength);
    return ScanOk;
  }
  entry->children = ScanLevel(path, flags, leftOut);
  TruncatePath(path, directoryLength);
  if (entry->children == nullptr && scanStatus != ScanEmpty) {
    return scanStatus;
  }
  return ScanOk;
}

// Where `name` stands against the path left out at this level: kept with nothing left out
// below it, kept with `below` left out below it, or left out itself.
enum class Place { kOutside, kOnTheWay, kLeftOut };

unsigned char FoldCase(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

Place PlaceOf(const char* name, LeftOutPath leftOut, LeftOutPath* below) {
  *below = {};
  if (leftOut.relative == nullptr) {
    return Place::kOutside;
  }
  const char* component = leftOut.relative;
  std::size_t length = std::strcspn(component, kSeparatorText);
  if (std::strlen(name) != length) {
    return Place::kOutside;
  }
  for (std::size_t i = 0; i < length; ++i) {
    auto a = static_cast<unsigned char>(name[i]);
    auto b = static_cast<unsigned char>(component[i]);
    if (a != b && !(leftOut.anyCase && FoldCase(a) == FoldCase(b))) {
      return Place::kOutside;
    }
  }
  if (component[length] == '\0') {
    return Place::kLeftOut;
  }
  *below = {component + length + 1, leftOut.anyCase};
  return Place::kOnTheWay;
}

// Removes the entries named "." and ".." and returns the last entry that stayed, or null.
DirEntry* DropDots(DirEntry* first) {
  List* node = first;
  List* lastKept = nullptr;
  while (node != nullptr) {
    auto* entry = static_cast<DirEntry*>(node);
    if (IsDots(entry->record.name)) {
      node = ListUnlink(node);
      DeleteDirEntry(entry);
    } else {
      lastKept = node;
      node = node->next;
    }
  }
  return static_cast<DirEntry*>(lastKept);
}

// Reads the directory whose path is in `path` (which it leaves as it found it). Each level
// keeps only its search record on the stack, so a deep tree does not exhaust it.
DirEntry* ScanLevel(PathBuffer* path, std::uint32_t flags, LeftOutPath leftOut) {
  std::size_t directoryLength = path->length;
  // The first entry is had before the search, with room for any name, so that a lack of
  // memory is told even for a directory that does not exist.
  DirEntry* spare = NewDirEntry(kFindNameSize - 1);
  if (spare == nullptr) {
    scanStatus = ScanNoMemory;
    return nullptr;
  }
  FindRecord found;
  AppendName(path, kSearchPattern);
  int result = platform::FindFirst(path->text, &found, kFindAllEntries);
  TruncatePath(path, directoryLength);
  if (result != 0) {
    scanStatus = StatusOfFindError(platform::GetLastDosError());
    DeleteDirEntry(spare);
    return nullptr;
  }
  DirEntry* first = nullptr;
  DirEntry* last = nullptr;
  std::int32_t status = ScanOk;
  do {
    LeftOutPath below;
    Place place = PlaceOf(found.name, leftOut, &below);
    // A root of the pair met inside a tree by another path than its own (a bind mount of one
    // tree inside the other, or of a tree inside itself) is left out as well, so that no tree
    // is copied into itself.
    if (place == Place::kLeftOut || RecordRoots(found) != 0) {
      continue;
    }
    DirEntry* entry = spare != nullptr ? spare : NewDirEntry(std::strlen(found.name));
    spare = nullptr;
    if (entry == nullptr) {
      status = ScanNoMemory;
      break;
    }
    StoreRecord(entry, found);
    if (last == nullptr) {
      first = entry;
    } else {
      ListAppend(last, entry);
    }
    last = entry;
    status = Examine(entry, path, flags, below);
    if (status != ScanOk) {
      break;
    }
  } while (platform::FindNext(&found) == 0);
  DeleteDirEntry(spare);
  if (status != ScanOk) {
    platform::FindClose(&found);
    scanStatus = status;
    FreeDirectory(first);
    return nullptr;
  }
  DirEntry* handle = (flags & ScanDropDots) != 0 && first != nullptr ? DropDots(first) : first;
  scanStatus = handle == nullptr ? ScanEmpty : ScanOk;
  return handle;
}

}  // namespace

DirEntry* NewDirEntry(std::size_t nameLength) {
  // The record's declared name holds the terminator; the name's own bytes follow it.
  void* storage = platform::AllocateMemory(sizeof(DirEntry) + nameLength);
  if (storage == nullptr) {
    return nullptr;
  }
  auto* entry = new (storage) DirEntry;
  std::memset(&entry->record, 0, sizeof(entry->record));
  return entry;
}

void StoreRecord(DirEntry* entry, const FindRecord& record) {
  StoredRecord& stored = entry->record;
  std::memset(stored.searchState, 0, kIdentityOffset);
  std::memcpy(stored.searchState + kIdentityOffset, record.searchState + kIdentityOffset,
              sizeof(stored.searchState) - kIdentityOffset);
  stored.attribute = record.attribute;
  stored.time = record.time;
  stored.date = record.date;
  stored.size = record.size;
  std::memcpy(stored.name, record.name, std::strlen(record.name) + 1);
}

void DeleteDirEntry(DirEntry* entry) { platform::ReleaseMemory(entry); }

DirEntry* FirstEntry(DirEntry* entry) { return static_cast<DirEntry*>(ListFirst(entry)); }

void SetScanStatus(std::int32_t value) { scanStatus = value; }

std::int32_t GetScanStatus() { return scanStatus; }

DirEntry* ReadDirectory(const char* path, std::uint32_t flags, LeftOutPath leftOut) {
  PathBuffer buffer;
  // A directory whose search pattern does not fit the path limit cannot be found, as with a
  // DOS path that is too long.
  if (!SetPath(&buffer, path) || !CanHoldEntries(buffer)) {
    scanStatus = ScanNotFound;
    return nullptr;
  }
  return ScanLevel(&buffer, flags, leftOut);
}

void FreeDirectory(DirEntry* list) {
  if (list == nullptr) {
    return;
  }
  DirEntry* entry = FirstEntry(list);
  while (entry != nullptr) {
    DirEntry* following = entry->Next();
    FreeDirectory(entry->children);
    DeleteDirEntry(entry);
    entry = following;
  }
}
