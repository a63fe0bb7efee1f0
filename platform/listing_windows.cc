// The Windows services' listing of a directory (os::ListDirectory, which the shared searches
// hand out): the directory held for its path opened once more through its own handle and read
// with the native call, junctions, links, mount points and devices left out, each directory
// marked with which root of the pair it is, leftover temporary files removed through a handle
// of their own.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/services_windows.h"
#include "platform/stamp.h"
#include "platform/utf8_windows.h"

namespace platform {

namespace {

// The DOS attribute bits, which Windows keeps in the same places.
constexpr DWORD kDosAttributeBits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY |
                                    FILE_ATTRIBUTE_ARCHIVE;

// Removes the leftover temporary file `name` of the directory open as `directory`, through a
// handle of its own opened relative to it: only an ordinary file, never what a link there
// leads to.
void RemoveLeftover(HANDLE directory, const std::wstring& name) {
  HANDLE leftover = INVALID_HANDLE_VALUE;
  NtStatus status = OpenRelative(directory, name, DELETE | FILE_READ_ATTRIBUTES, kShareAll, kNtOpen,
                                 kNtNonDirectoryFile | kNtOpenReparsePoint, 0, &leftover);
  if (!IsSuccess(status)) {
    return;
  }
  DWORD attributes = 0;
  ULONG tag = 0;
  if (AttributesAndTag(leftover, &attributes, &tag) &&
      (attributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0) {
    MarkForRemoval(leftover);
  }
  CloseHandle(leftover);
}

// The 64-bit file ID that a listing reports for an entry; 0, which is none, where the form of
// the listing reports none.
std::uint64_t ListedFileId(const NtFullDirectoryInformation& /*found*/) { return 0; }
std::uint64_t ListedFileId(const NtIdFullDirectoryInformation& found) {
  return static_cast<std::uint64_t>(found.fileId.QuadPart);
}

// Which roots of the pair the directory `name` of the directory open as `directory` is (see
// RecordRoots): the same volume and file ID, reached by whatever path (a host's bind mount
// under Wine, say). `listedId` is the file ID its listing reported (0 for none). The entry is
// opened to be told only where that ID does not rule out every root, so that in a listing that
// reports IDs only a root itself (or a directory of another volume with a root's ID) costs an
// open. Each root is held open, so its ID stays its own.
unsigned char RootsOf(HANDLE directory, const std::wstring& name, std::uint64_t listedId) {
  if (!services.confinement) {
    return 0;
  }
  const Root* roots = services.confinement->roots;
  bool open = false;
  for (int i = 0; i < 2; ++i) {
    open =
        open || (roots[i].handle != INVALID_HANDLE_VALUE && MayBeDirectory(listedId, roots[i].key));
  }
  if (!open) {
    return 0;
  }
  HANDLE entry = INVALID_HANDLE_VALUE;
  DWORD attributes = 0;
  if (OpenEntry(directory, name, FILE_READ_ATTRIBUTES, kShareAll, kNtDirectoryFile, &entry,
                &attributes) != 0) {
    return 0;  // gone since it was listed, or no directory now: the scan finds out
  }
  unsigned char marks = 0;
  DirectoryKey key;
  if (KeyOf(entry, &key)) {
    for (int i = 0; i < 2; ++i) {
      if (roots[i].handle != INVALID_HANDLE_VALUE && IsSameDirectory(key, roots[i].key)) {
        marks |= i == 0 ? kFirstRoot : kSecondRoot;
      }
    }
  }
  CloseHandle(entry);
  return marks;
}

// Adds the entry that `found` describes to `listing`, or leaves it out: junctions, symbolic
// links, mount points and devices are never listed or followed, nor are names too long for a
// record, nor temporary files; one left by a run that has ended is removed. `directory` is the
// handle of the directory listed.
template <typename Found>
void AddFound(const Found& found, HANDLE directory, DirectoryListing* listing) {
  DWORD attributes = found.fileAttributes;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0 ||
      ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsNameSurrogate(found.eaSize))) {
    return;
  }
  const std::size_t units = found.fileNameLength / sizeof(wchar_t);
  std::string name;
  AppendUtf8(found.fileName, units, &name);
  if (name.size() >= kFindNameSize) {
    return;
  }
  const auto size = static_cast<std::uint64_t>(found.endOfFile.QuadPart);
  std::uint32_t listedSize = 0;
  unsigned char roots = 0;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // The directory itself and its parent are listed, as every search gives them, but not
    // looked at: every caller drops them.
    if (name != "." && name != "..") {
      roots = RootsOf(directory, std::wstring(found.fileName, units), ListedFileId(found));
    }
  } else {
    bool leftOver = false;
    if (IsTemporaryEntry(name.c_str(), &leftOver)) {
      // A replacement that never took its target's place: removed once its run has ended.
      if (leftOver) {
        RemoveLeftover(directory, std::wstring(found.fileName, units));
      }
      return;
    }
    listedSize = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
  }
  const auto lastWrite = static_cast<std::uint64_t>(found.lastWriteTime.QuadPart);
  listing->Add(name.c_str(), name.size(),
               static_cast<unsigned char>(attributes & kDosAttributeBits),
               StampFromTime(SecondsFromTicks(lastWrite)), listedSize,
               IdentityOf(lastWrite, static_cast<std::uint64_t>(found.creationTime.QuadPart), size,
                          attributes),
               StampClock{}, roots);
}

// Reads the next part of the listing of `listed` into `buffer` and adds what it holds to
// `listing`, as the information class `Found` lays it out. Returns the status of the call.
template <typename Found>
NtStatus ListPart(HANDLE listed, HANDLE directory, int informationClass, bool first,
                  std::vector<ULONGLONG>* buffer, DirectoryListing* listing) {
  NtIoStatusBlock io = {};
  NtStatus status =
      Native().queryDirectoryFile(listed, nullptr, nullptr, nullptr, &io, buffer->data(),
                                  static_cast<ULONG>(buffer->size() * sizeof(ULONGLONG)),
                                  informationClass, FALSE, nullptr, first ? TRUE : FALSE);
  if (!IsSuccess(status) || status == kStatusNoMoreFiles) {
    return status;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer->data());
  for (std::size_t offset = 0;;) {
    const auto* found = reinterpret_cast<const Found*>(bytes + offset);
    AddFound(*found, directory, listing);
    if (found->nextEntryOffset == 0) {
      break;
    }
    offset += found->nextEntryOffset;
  }
  return status;
}

// Lists the directory open as `listed` into `listing`; leftovers are removed relative to
// `directory`, the same directory held. Returns 0 or a DOS error code; may throw
// std::bad_alloc.
int ListThrough(HANDLE listed, HANDLE directory, DirectoryListing* listing) {
  std::vector<ULONGLONG> buffer(64 * 1024 / sizeof(ULONGLONG));
  // The form that reports each entry's file ID, so that a directory is opened to be told from
  // the roots only where its ID may be a root's; where a file system refuses that form, the
  // one without IDs, and every directory is opened instead.
  bool withIds = true;
  for (bool first = true;; first = false) {
    NtStatus status = kStatusSuccess;
    if (withIds) {
      status = ListPart<NtIdFullDirectoryInformation>(
          listed, directory, kFileIdFullDirectoryInformation, first, &buffer, listing);
      if (first && IsRefusedForm(status)) {
        withIds = false;
      }
    }
    if (!withIds) {
      status = ListPart<NtFullDirectoryInformation>(
          listed, directory, kFileFullDirectoryInformation, first, &buffer, listing);
    }
    if (status == kStatusNoMoreFiles || status == kStatusNoSuchFile) {
      return 0;  // a drive's root may hold no entry at all, not even "." and ".."
    }
    if (!IsSuccess(status)) {
      return DosErrorOf(ErrorOfStatus(status));
    }
  }
}

}  // namespace

namespace os {

int ListDirectory(const char* pattern, DirectoryListing* listing) {
  // The pattern is a directory path, a separator and the pattern of every entry.
  std::string directoryPath(pattern);
  std::size_t separator = directoryPath.find_last_of("\\/");
  directoryPath.erase(separator == std::string::npos ? LastComponentStart(directoryPath)
                                                     : separator + 1);
  Location location;
  if (!Locate(directoryPath.c_str(), true, &location)) {
    return GetLastDosError();
  }
  // The directory held is opened once more through its own handle (an empty name), not by its
  // name: whatever has since taken its name or its place, the entries are those of the
  // directory that was checked. A handle of its own starts the listing afresh, where a system
  // keeps what it listed before with the handle (Wine does, even when asked to start again).
  HANDLE listed = INVALID_HANDLE_VALUE;
  NtStatus opened = OpenRelative(location.directory, std::wstring(), FILE_LIST_DIRECTORY, kShareAll,
                                 kNtOpen, kNtDirectoryFile, 0, &listed);
  if (!IsSuccess(opened)) {
    return DosErrorOf(ErrorOfStatus(opened));
  }
  int error = 0;
  try {
    error = ListThrough(listed, location.directory, listing);
  } catch (...) {
    CloseHandle(listed);
    throw;
  }
  CloseHandle(listed);
  return error;
}

}  // namespace os

}  // namespace platform
