// The directory snapshot: one list of DirEntry records per directory, in the order of the
// directory search, each subdirectory's entry owning the list of its contents.
//
// Ownership: the list that ReadDirectory returns belongs to its caller, who releases it whole
// with FreeDirectory. Each DirEntry owns its `children` list. A snapshot is never changed
// between its scan and its release. The scanner takes the entries of one directory in one
// block, which FreeDirectory releases with the list.
#ifndef TANDREL_SNAPSHOT_SCANNER_H_
#define TANDREL_SNAPSHOT_SCANNER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/file_system.h"
#include "snapshot/list.h"

#pragma pack(push, 1)
// What a snapshot keeps of a search record: the fields of the FindRecord in the same order,
// with the bytes that belong to the search itself (0-7) zeroed, so that no stored record
// holds on to a search. The name runs on past the declared array, into the storage that
// NewDirEntry sized for it.
struct StoredRecord {
  unsigned char searchState[21];
  unsigned char attribute;
  std::uint16_t time;
  std::uint16_t date;
  std::uint32_t size;
  char name[1];
};
#pragma pack(pop)

// The identity of the entry that a stored record describes.
inline FileIdentity RecordIdentity(const StoredRecord& record) {
  FileIdentity identity;
  std::memcpy(&identity, record.searchState + kIdentityOffset, sizeof(identity));
  return identity;
}

// How the memory of a DirEntry is held.
enum class EntryStorage : unsigned char {
  kOwn,         // its own, from NewDirEntry
  kBlockStart,  // the start of a block that holds entries of its list; released with it
  kInBlock,     // a place in the block of an entry of the same list; released with that one
};

// One directory entry. A DirEntry is made by NewDirEntry, or by the scanner in the block of
// its directory, in storage of its own size and its name's, and is never copied or made on
// the stack. Invariant: a list holds at most one block, and every entry in that block is in
// the list.
class DirEntry : public List {
 public:
  // The list of a subdirectory's contents; null for a file, for a subdirectory that was not
  // descended into, and for one in which nothing was left.
  DirEntry* children = nullptr;
  EntryStorage storage = EntryStorage::kOwn;
  StoredRecord record;

  DirEntry* Next() const { return static_cast<DirEntry*>(next); }
};

// The bytes a DirEntry takes whose name has `nameLength` characters, unaligned.
inline std::size_t DirEntrySize(std::size_t nameLength) {
  // The record's declared name holds the terminator; the name's own bytes follow it.
  return sizeof(DirEntry) + nameLength;
}

// A new entry with null links and children and room for a record whose name has up to
// `nameLength` characters; null when the memory cannot be had. Release it with
// DeleteDirEntry.
DirEntry* NewDirEntry(std::size_t nameLength);

// Copies `record`, whose name has `nameLength` characters, into `entry`, less the bytes of the
// search; the name must fit the entry's room.
void StoreRecord(DirEntry* entry, const FindRecord& record, std::size_t nameLength);
inline void StoreRecord(DirEntry* entry, const FindRecord& record) {
  StoreRecord(entry, record, std::strlen(record.name));
}

// Releases one entry of its own storage (from NewDirEntry), not its children.
void DeleteDirEntry(DirEntry* entry);

// The first entry of the list that holds `entry` (not null).
DirEntry* FirstEntry(DirEntry* entry);

// Outcome of the most recent scan.
enum : std::int32_t {
  ScanOk = 0,        // a list with at least one entry
  ScanNoMemory = 1,  // a DirEntry could not be allocated
  ScanEmpty = 2,     // nothing was left in the directory; not an error
  ScanNotFound = 3,  // the search failed with DOS error 2 or 3
  ScanFailed = 4,    // the search failed with any other DOS error
};

// Scan flags; other bits are ignored.
enum : std::uint32_t {
  ScanRecurse = 1,   // descend into every subdirectory but "." and ".."
  ScanDropDots = 2,  // remove "." and ".." from every list
};

void SetScanStatus(std::int32_t value);
std::int32_t GetScanStatus();

// An entry that a scan leaves out: the path of a directory relative to the one scanned (its
// names joined by the separator), matched name by name byte for byte, or with `anyCase`
// ignoring the case of the ASCII letters. A null path leaves out nothing.
struct LeftOutPath {
  const char* relative = nullptr;
  bool anyCase = false;
};

// Reads the directory at `path` (which may end in a separator or not, or be empty). Returns
// the handle of a new list, or null, and sets the scan status: ScanOk with a list, ScanEmpty
// with null when nothing was left, another status with null on failure, in which case
// nothing stays allocated. A subdirectory whose contents could not be named within the path
// limit is not descended into; the entry at `leftOut`, and every directory that is a root of
// the pair the services are confined to (RecordRoots), is not in the list. Prints nothing.
DirEntry* ReadDirectory(const char* path, std::uint32_t flags, LeftOutPath leftOut = {});

// Releases every entry of the list and every list below it; null does nothing.
void FreeDirectory(DirEntry* list);

#endif  // TANDREL_SNAPSHOT_SCANNER_H_
