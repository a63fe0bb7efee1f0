// The entries of one directory search, read whole when the search starts and handed out one
// find call at a time in ascending byte order of their names, so that output is the same on
// every file system. The services of each operating system fill a listing; the search record
// holds it in its search state until the search is finished or closed.
#ifndef TANDREL_PLATFORM_DIRECTORY_LISTING_H_
#define TANDREL_PLATFORM_DIRECTORY_LISTING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_system.h"

// Invariant: `entries` and the names kept end to end in `names` correspond one to one.
class DirectoryListing {
 public:
  // Adds an entry whose name has `length` bytes (less than kFindNameSize), its stamp read by
  // `clock`; `roots` tells which roots of the pair it is (see RecordRoots). May throw
  // std::bad_alloc.
  void Add(const char* name, std::size_t length, unsigned char attribute, const FileStamp& stamp,
           std::uint32_t size, FileIdentity identity, const StampClock& clock = {},
           unsigned char roots = 0);

  bool Empty() const { return entries_.empty(); }

 private:
  friend void StartListing(DirectoryListing* listing, FindRecord* record);
  friend bool NextListed(FindRecord* record);
  friend bool ListingLeft(const FindRecord& record, std::size_t* entries, std::size_t* nameBytes);

  struct Entry {
    std::uint64_t namePrefix;  // the name's first eight bytes as a number, to sort quickly
    std::size_t nameOffset;
    FileIdentity identity;
    std::uint32_t size;
    FileStamp stamp;
    StampClock clock;
    std::uint16_t nameLength;  // measured once, when the entry is added
    unsigned char attribute;
    unsigned char roots;
  };
  void Fill(const Entry& entry, FindRecord* record) const;

  std::string names_;
  std::vector<Entry> entries_;
  std::size_t nextIndex_ = 0;
  std::size_t nameBytes_ = 0;  // the lengths of the names not yet handed out
};

// Clears the search state of `record`, which then holds no listing and no identity.
void ClearListing(FindRecord* record);

// Sorts `listing` (not empty, allocated with new), fills `record` with its first entry and
// hands the listing to the record.
void StartListing(DirectoryListing* listing, FindRecord* record);

// Fills `record` with the next entry of its listing. Returns false, with the listing released,
// when none is left.
bool NextListed(FindRecord* record);

// What the search in `record` has still to hand out, the entry it holds now included: the
// number of entries and the bytes of their names, terminators not counted. False, with
// nothing stored, for a record that holds no listing.
bool ListingLeft(const FindRecord& record, std::size_t* entries, std::size_t* nameBytes);

// Releases the listing of an unfinished search; does nothing for a finished one.
void CloseListing(FindRecord* record);

#endif  // TANDREL_PLATFORM_DIRECTORY_LISTING_H_
