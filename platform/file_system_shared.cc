// The part of the file-system services that every operating system shares: searches over a
// directory listing, temporary names and leftovers, which root a path lies below, the last
// error, the memory services and the nesting check's guard against a failed allocation. Each
// system's own calls are in the files that file_system_os.h serves (file_system_posix.cc and
// the other *_posix.cc of the services, or file_system_windows.cc and its *_windows.cc).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/file_system_os.h"

namespace platform {

namespace {

constexpr char kTemporaryPrefix[] = ".tandrel-partial-";

int lastDosError = 0;

// Reads a decimal number without leading zeros, of at most `maxDigits` digits, from `text`.
// Returns where it ends, or null when there is none.
const char* ReadNumber(const char* text, std::size_t maxDigits, unsigned long long* value) {
  if (*text < '1' || *text > '9') {
    return nullptr;
  }
  *value = 0;
  std::size_t digits = 0;
  while (*text >= '0' && *text <= '9') {
    if (++digits > maxDigits) {
      return nullptr;
    }
    *value = *value * 10 + static_cast<unsigned>(*text - '0');
    ++text;
  }
  return text;
}

}  // namespace

int FailWith(int dosError) {
  lastDosError = dosError;
  return -1;
}

int GetLastDosError() { return lastDosError; }

FileIdentity MixIdentity(const std::uint64_t* fields, std::size_t count) {
  // Each field is taken in by steps that each map one 64-bit value to one other (an xor with
  // the field, a multiplication by an odd number, an xor with a shift), so a change of any one
  // field always changes the value; the finaliser of splitmix64 then spreads every bit.
  std::uint64_t hash = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < count; ++i) {
    hash = (hash ^ fields[i]) * 0xBF58476D1CE4E5B9ull;
    hash ^= hash >> 29;
  }
  hash ^= hash >> 30;
  hash *= 0xBF58476D1CE4E5B9ull;
  hash ^= hash >> 27;
  hash *= 0x94D049BB133111EBull;
  hash ^= hash >> 31;
  return hash == 0 ? 1 : hash;
}

std::string NewTemporaryName() {
  static unsigned long long counter = 0;
  char name[80];
  std::snprintf(name, sizeof(name), "%s%016llx-%lu-%llu", kTemporaryPrefix,
                static_cast<unsigned long long>(os::HostTag()), os::ProcessId(), ++counter);
  return name;
}

bool IsTemporaryName(const char* name, bool* tagged, std::uint64_t* hostTag,
                     unsigned long* processId) {
  constexpr std::size_t kPrefixLength = sizeof(kTemporaryPrefix) - 1;
  if (std::strncmp(name, kTemporaryPrefix, kPrefixLength) != 0) {
    return false;
  }
  const char* rest = name + kPrefixLength;
  // The host tag: exactly 16 lowercase hexadecimal digits and a hyphen, followed by two more
  // numbers. A name of the older form has only two numbers.
  std::uint64_t tag = 0;
  bool withTag = true;
  for (std::size_t i = 0; i < 16 && withTag; ++i) {
    const char c = rest[i];
    if (c >= '0' && c <= '9') {
      tag = tag << 4 | static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      tag = tag << 4 | static_cast<unsigned>(c - 'a' + 10);
    } else {
      withTag = false;
    }
  }
  withTag = withTag && rest[16] == '-' && std::strchr(rest + 17, '-') != nullptr;
  if (withTag) {
    rest += 17;
  }
  unsigned long long pid = 0;
  unsigned long long count = 0;
  rest = ReadNumber(rest, 10, &pid);
  if (rest == nullptr || *rest != '-' || pid > 0xFFFFFFFFull) {
    return false;
  }
  rest = ReadNumber(rest + 1, 20, &count);
  if (rest == nullptr || *rest != '\0') {
    return false;
  }
  *tagged = withTag;
  *hostTag = withTag ? tag : 0;
  *processId = static_cast<unsigned long>(pid);
  return true;
}

bool CopyText(const char* text, std::string* copy) {
  try {
    copy->assign(text);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool IsTemporaryEntry(const char* name, bool* leftOver) {
  bool tagged = false;
  std::uint64_t hostTag = 0;
  unsigned long processId = 0;
  if (!IsTemporaryName(name, &tagged, &hostTag, &processId)) {
    return false;
  }
  *leftOver = tagged && hostTag == os::HostTag() && processId != os::ProcessId() &&
              !os::ProcessMayBeRunning(processId);
  return true;
}

int RootOf(const char* path, const char* const* roots, int count, const char* separators,
           const char** relative) {
  auto isSeparator = [separators](char c) {
    return c != '\0' && std::strchr(separators, c) != nullptr;
  };
  int best = -1;
  std::size_t bestLength = 0;
  for (int i = 0; i < count; ++i) {
    const std::size_t length = std::strlen(roots[i]);
    if (length == 0 || std::strncmp(path, roots[i], length) != 0) {
      continue;
    }
    if (!isSeparator(roots[i][length - 1]) && path[length] != '\0' && !isSeparator(path[length])) {
      continue;  // "dst2" does not lie below "dst"
    }
    if (best < 0 || length > bestLength) {
      best = i;
      bestLength = length;
    }
  }
  if (best >= 0) {
    const char* rest = path + bestLength;
    while (isSeparator(*rest)) {
      ++rest;
    }
    *relative = rest;
  }
  return best;
}

int FindFirst(const char* pattern, FindRecord* record, unsigned char /*attributeMask*/) {
  ClearListing(record);
  auto* listing = new (std::nothrow) DirectoryListing;
  if (listing == nullptr) {
    return FailWith(kDosNotEnoughMemory);
  }
  int error = 0;
  try {
    error = os::ListDirectory(pattern, listing);
  } catch (const std::bad_alloc&) {
    error = kDosNotEnoughMemory;
  }
  if (error == 0 && listing->Empty()) {
    error = kDosNoMoreFiles;
  }
  if (error != 0) {
    delete listing;
    return FailWith(error);
  }
  StartListing(listing, record);
  return 0;
}

int FindNext(FindRecord* record) {
  if (!NextListed(record)) {
    return FailWith(kDosNoMoreFiles);
  }
  return 0;
}

void FindClose(FindRecord* record) { CloseListing(record); }

int FindRemaining(const FindRecord& record, std::size_t* entries, std::size_t* nameBytes) {
  if (!ListingLeft(record, entries, nameBytes)) {
    return FailWith(kDosNoMoreFiles);
  }
  return 0;
}

int FindNestedRoot(const char* outerRoot, const char* innerRoot, char* relative,
                   std::size_t capacity) {
  try {
    return os::NestedRoot(outerRoot, innerRoot, relative, capacity);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

void* AllocateMemory(std::size_t size) { return std::malloc(size); }

void ReleaseMemory(void* block) { std::free(block); }

}  // namespace platform
