#include "snapshot/scanner.h"

#include <cstring>
#include <new>

#include "snapshot/path.h"

namespace {


std::int32_t scanStatus = ScanOk;

bool IsDots(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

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

DirEntry* ScanLevel(PathBuffer* path, std::uint32_t flags);

// Descends into `entry` when it is a subdirectory to be read; `path` holds the directory that
// contains it. Returns ScanOk, or the status of a sub-scan that failed.
std::int32_t Examine(DirEntry* entry, PathBuffer* path, std::uint32_t flags) {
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
  entry->children = ScanLevel(path, flags);
  TruncatePath(path, directoryLength);
  if (entry->children == nullptr && scanStatus != ScanEmpty) {
    return scanStatus;
  }
  return ScanOk;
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
DirEntry* ScanLevel(PathBuffer* path, std::uint32_t flags) {
  std::size_t directoryLength = path->length;
  DirEntry* first = NewDirEntry(kFindNameSize - 1);
  if (first == nullptr) {
    scanStatus = ScanNoMemory;
    return nullptr;
  }
  FindRecord found;
  AppendName(path, kSearchPattern);
  int result = platform::FindFirst(path->text, &found, kFindAllEntries);
  TruncatePath(path, directoryLength);
  if (result != 0) {
    scanStatus = StatusOfFindError(platform::GetLastDosError());
    DeleteDirEntry(first);
    return nullptr;
  }
  StoreRecord(first, found);
  DirEntry* last = first;
  try {
    std::int32_t status = Examine(first, path, flags);
    if (status != ScanOk) {
      throw status;
    }
    while (platform::FindNext(&found) == 0) {
      DirEntry* entry = NewDirEntry(std::strlen(found.name));
      if (entry == nullptr) {
        throw std::int32_t{ScanNoMemory};
      }
      StoreRecord(entry, found);
      ListAppend(last, entry);
      last = entry;
      status = Examine(entry, path, flags);
      if (status != ScanOk) {
        throw status;
      }
    }
  } catch (std::int32_t status) {
    platform::FindClose(&found);
    scanStatus = status;
    FreeDirectory(first);
    return nullptr;
  }
  DirEntry* handle = (flags & ScanDropDots) != 0 ? DropDots(first) : first;
  scanStatus = handle == nullptr ? ScanEmpty : ScanOk;
  return handle;
}

}  // namespace

// Where the record starts within a DirEntry. DirEntry is not standard-layout (its links are in
// the base), but with single, non-virtual inheritance every supported compiler lays it out
// plainly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr std::size_t kRecordOffset = offsetof(DirEntry, record);
#pragma GCC diagnostic pop

DirEntry* NewDirEntry(std::size_t nameLength) {
  std::size_t size = kRecordOffset + FindRecordUsedSize(nameLength);
  void* storage = platform::AllocateMemory(size);
  if (storage == nullptr) {
    return nullptr;
  }
  // Default initialisation sets the links and children and writes nothing into the record,
  // which may be shorter than a whole FindRecord; StoreRecord fills it.
  return new (storage) DirEntry;
}

void StoreRecord(DirEntry* entry, const FindRecord& record) {
  std::memcpy(&entry->record, &record, FindRecordUsedSize(std::strlen(record.name)));
}

void DeleteDirEntry(DirEntry* entry) { platform::ReleaseMemory(entry); }

DirEntry* FirstEntry(DirEntry* entry) { return static_cast<DirEntry*>(ListFirst(entry)); }

void SetScanStatus(std::int32_t value) { scanStatus = value; }

std::int32_t GetScanStatus() { return scanStatus; }

DirEntry* ReadDirectory(const char* path, std::uint32_t flags) {
  PathBuffer buffer;
  // A directory whose search pattern does not fit the path limit cannot be found, as with a
  // DOS path that is too long.
  if (!SetPath(&buffer, path) || !CanHoldEntries(buffer)) {
    scanStatus = ScanNotFound;
    return nullptr;
  }
  return ScanLevel(&buffer, flags);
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
