/*
 * Keeps a directory's entries in memory and hands them out in name order through a FindRecord. Add
 * collects entries in any order; StartListing sorts them, fills the record with the first and
 * stores the listing's pointer in the record's search state. From then on the record owns the
 * listing: NextListed advances it and frees it at the end, and CloseListing frees it earlier.
 */
#include "platform/directory_listing.h"

#include <algorithm>
#include <cstring>

namespace {

// Two names whose prefixes differ order as their prefixes do, byte for byte like strcmp;
// equal prefixes leave it to strcmp.
std::uint64_t NamePrefix(const char* name, std::size_t length) {
  // The zero padding puts a shorter name first: "ab" gives 0x6162000000000000, below
  // 0x6162630000000000 for "abc".
  unsigned char bytes[8] = {};
  std::memcpy(bytes, name, length < sizeof(bytes) ? length : sizeof(bytes));
  std::uint64_t prefix = 0;
  for (unsigned char byte : bytes) {
    // The first byte ends up highest whatever the machine's byte order, so comparing the numbers
    // compares the names from their first byte on.
    prefix = prefix << 8 | byte;
  }
  return prefix;
}

DirectoryListing* HeldListing(const FindRecord* record) {
  DirectoryListing* listing = nullptr;
  // The pointer is copied as bytes, so the search state needs no particular alignment.
  std::memcpy(&listing, record->searchState, sizeof(listing));
  return listing;
}

// The listing takes the first bytes of the search state, before the entry's identity.
static_assert(sizeof(DirectoryListing*) <= kIdentityOffset, "search state too small");
static_assert(kClockOffset + 3 <= sizeof(FindRecord::searchState), "search state too small");

void HoldListing(FindRecord* record, DirectoryListing* listing) {
  std::memcpy(record->searchState, &listing, sizeof(listing));
}

}  // namespace

void DirectoryListing::Add(const char* name, std::size_t length, unsigned char attribute,
                           const FileStamp& stamp, std::uint32_t size, FileIdentity identity,
                           const StampClock& clock, unsigned char roots) {
  Entry entry{};
  entry.namePrefix = NamePrefix(name, length);
  // An offset is kept, not a pointer, because a later append may move the buffer of `names_`.
  entry.nameOffset = names_.size();
  entry.identity = identity;
  entry.size = size;
  entry.stamp = stamp;
  entry.clock = clock;
  entry.nameLength = static_cast<std::uint16_t>(length);
  entry.attribute = attribute;
  entry.roots = roots;
  names_.append(name, length);
  names_.push_back('\0');
  entries_.push_back(entry);
  // Counted last, so that an entry lost to std::bad_alloc adds nothing to the total.
  nameBytes_ += length;
}

void DirectoryListing::Fill(const Entry& entry, FindRecord* record) const {
  record->attribute = entry.attribute;
  record->time = entry.stamp.time;
  record->date = entry.stamp.date;
  record->size = entry.size;
  StoreRecordIdentity(record, entry.identity);
  record->searchState[kRootsOffset] = entry.roots;
  StoreRecordClock(record->searchState, entry.clock);
  // The extra byte is the terminator that Add stored. The name fits only because Add's callers
  // keep to its length limit.
  std::memcpy(record->name, names_.c_str() + entry.nameOffset, entry.nameLength + std::size_t{1});
}

// Only zeroes the bytes and frees nothing, so a listing still held must go through CloseListing
// first.
void ClearListing(FindRecord* record) {
  std::memset(record->searchState, 0, sizeof(record->searchState));
}

void StartListing(DirectoryListing* listing, FindRecord* record) {
  // Stays valid during the sort, which moves entries but leaves `names_` untouched.
  const char* names = listing->names_.c_str();
  std::sort(listing->entries_.begin(), listing->entries_.end(),
            [names](const DirectoryListing::Entry& left, const DirectoryListing::Entry& right) {
              if (left.namePrefix != right.namePrefix) {
                return left.namePrefix < right.namePrefix;
              }
              return std::strcmp(names + left.nameOffset, names + right.nameOffset) < 0;
            });
  listing->Fill(listing->entries_[0], record);
  listing->nextIndex_ = 1;
  listing->nameBytes_ -= listing->entries_[0].nameLength;
  HoldListing(record, listing);
}

bool NextListed(FindRecord* record) {
  DirectoryListing* listing = HeldListing(record);
  if (listing == nullptr) {
    return false;
  }
  if (listing->nextIndex_ >= listing->entries_.size()) {
    delete listing;
    // Without this, a later NextListed or CloseListing would use the freed listing; with null, the
    // first returns false and the second does nothing.
    HoldListing(record, nullptr);
    return false;
  }
  const DirectoryListing::Entry& entry = listing->entries_[listing->nextIndex_++];
  listing->Fill(entry, record);
  listing->nameBytes_ -= entry.nameLength;
  return true;
}

// With names "a", "bb" and "ccc" just started, `nextIndex_` is 1 and `nameBytes_` is 5, so the
// result is 3 entries and 6 bytes. StartListing sets `nextIndex_` to 1 before the record holds the
// listing, so an entry handed out last exists.
bool ListingLeft(const FindRecord& record, std::size_t* entries, std::size_t* nameBytes) {
  const DirectoryListing* listing = HeldListing(&record);
  if (listing == nullptr) {
    return false;
  }
  // The entry the record holds now is counted in: it was handed out last.
  const DirectoryListing::Entry& current = listing->entries_[listing->nextIndex_ - 1];
  *entries = listing->entries_.size() - listing->nextIndex_ + 1;
  *nameBytes = listing->nameBytes_ + current.nameLength;
  return true;
}

void CloseListing(FindRecord* record) {
  delete HeldListing(record);
  HoldListing(record, nullptr);
}
