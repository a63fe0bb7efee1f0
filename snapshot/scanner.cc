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

DirEntry* ScanLevel(PathBuffer* path, std::uint32_t flags, LeftOutPath leftOut, DirEntry** reserve);

// Descends into `entry` when it is a subdirectory to be read; `path` holds the directory that
// contains it, `leftOut` what is left out below the entry and `reserve` the entry that
// ScanLevel keeps in hand. Returns ScanOk, or the status of a sub-scan that failed.
std::int32_t Examine(DirEntry* entry, PathBuffer* path, std::uint32_t flags, LeftOutPath leftOut,
                     DirEntry** reserve) {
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
  entry->children = ScanLevel(path, flags, leftOut, reserve);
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

Place PlaceOf(const char* name, std::size_t nameLength, LeftOutPath leftOut, LeftOutPath* below) {
  *below = {};
  if (leftOut.relative == nullptr) {
    return Place::kOutside;
  }
  const char* component = leftOut.relative;
  std::size_t length = std::strcspn(component, kSeparatorText);
  if (nameLength != length) {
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

// The memory of one directory's entries: one block, taken when its first entry is stored,
// with room for every entry the search has still to hand out. Invariant: `next` and `end`
// are null before the block is taken, else they bound its unused room.
struct LevelBlock {
  char* next = nullptr;
  char* end = nullptr;
};

// Room for the entry that the search holds now in `found`, whose name has `nameLength`
// characters: in the level's block, which the first entry takes; the reserve (an entry with
// room for any name) when that first entry is the search's last; an entry of its own should
// the block lack room. Null when the memory cannot be had.
DirEntry* TakeEntry(LevelBlock* block, const FindRecord& found, std::size_t nameLength,
                    DirEntry** reserve) {
  constexpr std::size_t kAlign = alignof(DirEntry);
  const std::size_t size = (DirEntrySize(nameLength) + kAlign - 1) / kAlign * kAlign;
  EntryStorage storage = EntryStorage::kInBlock;
  if (block->next == nullptr) {
    std::size_t entries = 0;
    std::size_t nameBytes = 0;
    if (platform::FindRemaining(found, &entries, &nameBytes) != 0 || entries <= 1) {
      if (*reserve == nullptr) {
        return NewDirEntry(nameLength);
      }
      DirEntry* entry = *reserve;
      *reserve = nullptr;
      return entry;
    }
    const std::size_t blockSize = entries * (sizeof(DirEntry) + kAlign - 1) + nameBytes;
    block->next = static_cast<char*>(platform::AllocateMemory(blockSize));
    if (block->next == nullptr) {
      return nullptr;
    }
    block->end = block->next + blockSize;
    storage = EntryStorage::kBlockStart;
  }
  if (static_cast<std::size_t>(block->end - block->next) < size) {
    return NewDirEntry(nameLength);
  }
  auto* entry = new (block->next) DirEntry;
  block->next += size;
  entry->storage = storage;
  return entry;
}

// Reads the directory whose path is in `path` (which it leaves as it found it). Each level
// keeps only its search record on the stack, so a deep tree does not exhaust it. `reserve`
// holds an entry with room for any name, had before the search so that a lack of memory is
// told even for a directory that does not exist; the level takes it when it stores a single
// entry, and has it again before its search when it is gone.
DirEntry* ScanLevel(PathBuffer* path, std::uint32_t flags, LeftOutPath leftOut,
                    DirEntry** reserve) {
  std::size_t directoryLength = path->length;
  if (*reserve == nullptr) {
    *reserve = NewDirEntry(kFindNameSize - 1);
    if (*reserve == nullptr) {
      scanStatus = ScanNoMemory;
      return nullptr;
    }
  }
  FindRecord found;
  AppendName(path, kSearchPattern);
  int result = platform::FindFirst(path->text, &found, kFindAllEntries);
  TruncatePath(path, directoryLength);
  if (result != 0) {
    scanStatus = StatusOfFindError(platform::GetLastDosError());
    return nullptr;
  }
  const bool dropDots = (flags & ScanDropDots) != 0;
  LevelBlock block;
  DirEntry* first = nullptr;
  DirEntry* last = nullptr;
  std::int32_t status = ScanOk;
  do {
    const std::size_t nameLength = std::strlen(found.name);
    LeftOutPath below;
    Place place = PlaceOf(found.name, nameLength, leftOut, &below);
    // "." and ".." are dropped before they are stored: no list ever holds them then. A root of
    // the pair met inside a tree by another path than its own (a bind mount of one tree inside
    // the other, or of a tree inside itself) is left out as well, so that no tree is copied
    // into itself.
    if (place == Place::kLeftOut || (dropDots && IsDots(found.name)) || RecordRoots(found) != 0) {
      continue;
    }
    DirEntry* entry = TakeEntry(&block, found, nameLength, reserve);
    if (entry == nullptr) {
      status = ScanNoMemory;
      break;
    }
    StoreRecord(entry, found, nameLength);
    if (last == nullptr) {
      first = entry;
    } else {
      ListAppend(last, entry);
    }
    last = entry;
    status = Examine(entry, path, flags, below, reserve);
    if (status != ScanOk) {
      break;
    }
  } while (platform::FindNext(&found) == 0);
  if (status != ScanOk) {
    platform::FindClose(&found);
    scanStatus = status;
    FreeDirectory(first);
    return nullptr;
  }
  // With the dots dropped the handle is the last entry that stayed, else the first.
  DirEntry* handle = dropDots ? last : first;
  scanStatus = handle == nullptr ? ScanEmpty : ScanOk;
  return handle;
}

}  // namespace

DirEntry* NewDirEntry(std::size_t nameLength) {
  void* storage = platform::AllocateMemory(DirEntrySize(nameLength));
  if (storage == nullptr) {
    return nullptr;
  }
  auto* entry = new (storage) DirEntry;
  std::memset(&entry->record, 0, sizeof(entry->record));
  return entry;
}

void StoreRecord(DirEntry* entry, const FindRecord& record, std::size_t nameLength) {
  StoredRecord& stored = entry->record;
  std::memset(stored.searchState, 0, kIdentityOffset);
  std::memcpy(stored.searchState + kIdentityOffset, record.searchState + kIdentityOffset,
              sizeof(stored.searchState) - kIdentityOffset);
  stored.attribute = record.attribute;
  stored.time = record.time;
  stored.date = record.date;
  stored.size = record.size;
  std::memcpy(stored.name, record.name, nameLength + 1);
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
  DirEntry* reserve = nullptr;
  DirEntry* list = ScanLevel(&buffer, flags, leftOut, &reserve);
  DeleteDirEntry(reserve);
  return list;
}

void FreeDirectory(DirEntry* list) {
  if (list == nullptr) {
    return;
  }
  DirEntry* block = nullptr;
  DirEntry* entry = FirstEntry(list);
  while (entry != nullptr) {
    DirEntry* following = entry->Next();
    FreeDirectory(entry->children);
    if (entry->storage == EntryStorage::kOwn) {
      DeleteDirEntry(entry);
    } else if (entry->storage == EntryStorage::kBlockStart) {
      block = entry;  // released once no entry in it is read any more
    }
    entry = following;
  }
  platform::ReleaseMemory(block);
}
