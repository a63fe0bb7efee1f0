// The file-system services on Windows, on the wide-character Win32 API and, below the roots of
// a pair, on the native calls of ntdll: this system's own calls only; what every system shares
// is in file_system_shared.cc.
//
// Names are UTF-8 inside the program and UTF-16 on the system side. The conversion is this
// file's own: a name that holds a lone surrogate (which Windows allows) becomes the three-byte
// form of that code unit and converts back to the same unit, so every name Windows can hold
// survives the round trip.
//
// Below the roots of a pair no junction, symbolic link or mount point is followed. Each root is
// opened once, by its path, as a directory handle; every path below it is then resolved one
// component at a time, each opened as itself relative to the handle of its parent, so no path
// is handed to the system below a root. Every directory on the way to an entry is held open
// without delete sharing while the services work in it, so that it can be neither renamed nor
// removed and replaced meanwhile. A directory is listed through its own handle; a file is
// opened, made, renamed into place and removed through its handle and its directory's. As a
// second line, every file opened below a root must sit, by its final path, in the directory
// so held.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which declares what these rest on.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/services_windows.h"
#include "platform/stamp.h"
#include "platform/utf8_windows.h"

#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295L
#endif
#ifndef ERROR_STOPPED_ON_SYMLINK
#define ERROR_STOPPED_ON_SYMLINK 681L
#endif

namespace platform {

Services services;

namespace {

// The DOS error code that stands for a Win32 error code.
int DosErrorOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return kDosFileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:  // a file where a directory was expected, like ENOTDIR on POSIX
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_NO_UNICODE_TRANSLATION:
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_STOPPED_ON_SYMLINK:
      return kDosPathNotFound;
    case ERROR_NO_MORE_FILES:
      return kDosNoMoreFiles;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_WRITE_PROTECT:
    case ERROR_CANNOT_MAKE:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_NOT_SAME_DEVICE:
    case ERROR_DELETE_PENDING:
      return kDosAccessDenied;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return kDosNotEnoughMemory;
    case ERROR_WRITE_FAULT:
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_QUOTA_EXCEEDED:
    case ERROR_FILE_TOO_LARGE:
      return kDosWriteFault;
    case ERROR_READ_FAULT:
    case ERROR_CRC:
      return kDosReadFault;
    default:
      return kDosGeneralFailure;
  }
}

// Records the DOS error code that stands for `error` and returns -1.
int Fail(DWORD error) { return FailWith(DosErrorOf(error)); }

// --- Names

// Paths up to this many UTF-16 units go to the system as they are; longer ones would pass the
// classic limit of the Win32 calls (MAX_PATH, less room for an 8.3 name in a new directory).
constexpr std::size_t kPlainPathLimit = MAX_PATH - 12;

// The wide form of a path for the Win32 calls. A long path is handed over as its full path
// with the "\\?\" prefix, which the file calls accept up to 32,767 units. Returns false, with
// the last error set, when the path is not UTF-8 or cannot be made full.
bool WidePath(const char* path, std::wstring* wide) {
  if (!WideFromUtf8(path, wide)) {
    FailWith(kDosPathNotFound);
    return false;
  }
  if (wide->size() <= kPlainPathLimit || wide->compare(0, 4, L"\\\\?\\") == 0) {
    return true;
  }
  DWORD needed = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (needed == 0) {
    Fail(GetLastError());
    return false;
  }
  std::wstring full(needed, L'\0');
  DWORD length = GetFullPathNameW(wide->c_str(), needed, &full[0], nullptr);
  if (length == 0 || length >= needed) {
    Fail(length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  full.resize(length);
  if (full.compare(0, 2, L"\\\\") == 0) {
    *wide = L"\\\\?\\UNC\\" + full.substr(2);  // a share: \\server\share\...
  } else {
    *wide = L"\\\\?\\" + full;
  }
  return true;
}

// Where the last component of a path begins: after its last separator, or after the drive of
// "C:name".
std::size_t LastComponentStart(const std::string& path) {
  std::size_t separator = path.find_last_of("\\/");
  if (separator != std::string::npos) {
    return separator + 1;
  }
  if (path.size() >= 2 && path[1] == ':') {
    return 2;
  }
  return 0;
}

// --- Times

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochInFileTime = 116444736000000000ULL;
constexpr std::uint64_t kFileTimePerSecond = 10000000ULL;

std::uint64_t FileTimeTicks(const FILETIME& time) {
  return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

std::int64_t SecondsFromTicks(std::uint64_t ticks) {
  return static_cast<std::int64_t>(ticks / kFileTimePerSecond) -
         static_cast<std::int64_t>(kUnixEpochInFileTime / kFileTimePerSecond);
}

std::int64_t SecondsFromFileTime(const FILETIME& time) {
  return SecondsFromTicks(FileTimeTicks(time));
}

FILETIME FileTimeFromSeconds(std::int64_t seconds) {
  std::uint64_t ticks =
      static_cast<std::uint64_t>(seconds) * kFileTimePerSecond + kUnixEpochInFileTime;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

// --- Identity

// The attribute bits an identity covers: those that a user or a program sets on purpose. Read-only
// is among them, so a target made read-only since it was seen is another file.
constexpr DWORD kIdentityAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;

// What the directory entry and the open file both tell of a file: its last-write and creation
// times, its size and its attributes. The file ID is not among them: a directory listing does
// not report it.
FileIdentity IdentityOf(std::uint64_t lastWrite, std::uint64_t creation, std::uint64_t size,
                        DWORD attributes) {
  const std::uint64_t fields[] = {lastWrite, creation, size, attributes & kIdentityAttributes};
  return MixIdentity(fields, sizeof(fields) / sizeof(fields[0]));
}

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& information) {
  return IdentityOf(FileTimeTicks(information.ftLastWriteTime),
                    FileTimeTicks(information.ftCreationTime),
                    (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow,
                    information.dwFileAttributes);
}

// --- Entries opened as themselves

// Opens the existing entry `name` of the directory open as `directory` as itself, never what
// a junction, link or mount point there leads to: such an entry fails as a missing path does
// (error 3), as a link does on POSIX. A reparse point that holds data (a deduplicated file, a
// placeholder of a cloud folder) is an ordinary entry: it is opened once more through the
// driver that serves its data, and used only when that is the same file. Returns 0, with the
// handle in `*handle` and the entry's attributes in `*attributes`, or a Win32 error code.
DWORD OpenEntry(HANDLE directory, const std::wstring& name, ACCESS_MASK access, ULONG share,
                ULONG options, HANDLE* handle, DWORD* attributes) {
  NtStatus status = OpenRelative(directory, name, access, share, kNtOpen,
                                 options | kNtOpenReparsePoint, 0, handle);
  if (!IsSuccess(status)) {
    return ErrorOfStatus(status);
  }
  ULONG tag = 0;
  if (!AttributesAndTag(*handle, attributes, &tag)) {
    DWORD error = GetLastError();
    CloseHandle(*handle);
    *handle = INVALID_HANDLE_VALUE;
    return error == 0 ? ERROR_GEN_FAILURE : error;
  }
  if ((*attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return 0;
  }
  HANDLE itself = *handle;
  *handle = INVALID_HANDLE_VALUE;
  if (IsNameSurrogate(tag)) {
    CloseHandle(itself);
    return ERROR_PATH_NOT_FOUND;
  }
  HANDLE served = INVALID_HANDLE_VALUE;
  status = OpenRelative(directory, name, access, share, kNtOpen, options, 0, &served);
  DWORD error = 0;
  if (!IsSuccess(status)) {
    error = ErrorOfStatus(status);
  } else if (!IsSameFile(itself, served)) {
    CloseHandle(served);
    error = ERROR_PATH_NOT_FOUND;  // swapped for something else meanwhile
  } else {
    *handle = served;
  }
  CloseHandle(itself);
  return error;
}

// Where an open file is after every reparse point on the way to it: its volume's serial
// number, a colon, and its final path within the volume without a trailing separator. Empty
// when it cannot be had.
std::wstring FinalPathOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) {
    return std::wstring();
  }
  std::wstring path(MAX_PATH, L'\0');
  DWORD length = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    length = GetFinalPathNameByHandleW(handle, &path[0], static_cast<DWORD>(path.size()),
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
    if (length < path.size()) {
      break;
    }
    path.assign(length + 1, L'\0');
  }
  if (length == 0 || length >= path.size()) {
    // Wine 8 gives no final path past MAX_PATH; the name the file has after the reparse
    // points, as it was opened, serves instead.
    std::vector<unsigned char> buffer(sizeof(FILE_NAME_INFO) + 0x10000 * sizeof(wchar_t));
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, buffer.data(),
                                      static_cast<DWORD>(buffer.size()))) {
      return std::wstring();
    }
    const auto* name = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
    path.assign(name->FileName, name->FileNameLength / sizeof(wchar_t));
  } else {
    path.resize(length);
  }
  while (!path.empty() && path.back() == L'\\') {
    path.pop_back();
  }
  return std::to_wstring(information.dwVolumeSerialNumber) + L":" + path;
}

// True when `path` is `directory` or below it, spelling compared as the file system does:
// without regard to case.
bool IsAtOrBelow(const std::wstring& path, const std::wstring& directory) {
  if (path.size() < directory.size() ||
      (path.size() > directory.size() && path[directory.size()] != L'\\')) {
    return false;
  }
  return CompareStringOrdinal(path.c_str(), static_cast<int>(directory.size()), directory.c_str(),
                              static_cast<int>(directory.size()), TRUE) == CSTR_EQUAL;
}

// True when the file open as `handle` is an entry of the directory whose final path is
// `directory`, and not one that a reparse point on the way has led elsewhere.
bool IsEntryOf(HANDLE handle, const std::wstring& directory) {
  std::wstring path = FinalPathOf(handle);
  std::size_t separator = path.rfind(L'\\');
  return !path.empty() && separator == directory.size() && IsAtOrBelow(path, directory);
}

// True when the open handle is a directory on disk.
bool IsOpenDirectory(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information;
  return GetFileInformationByHandle(handle, &information) &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// What a directory handle is opened with: listing, the lookups below it and its attributes.
constexpr ACCESS_MASK kDirectoryAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

// Opens the directory at `path` by its path, following reparse points on the way: a root, or a
// directory outside the roots. Its delete sharing is withheld, so it cannot be renamed or
// removed while it is held. Returns the handle, or INVALID_HANDLE_VALUE with `*error` set.
HANDLE OpenDirectoryByPath(const std::string& path, DWORD* error) {
  std::wstring wide;
  if (!WidePath(path.c_str(), &wide)) {
    *error = ERROR_INVALID_NAME;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle =
      CreateFileW(wide.c_str(), kDirectoryAccess | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
  } else if (!IsOpenDirectory(handle)) {
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    *error = ERROR_DIRECTORY;
  }
  return handle;
}

// --- Confinement

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

void Unpin(Root* root, std::size_t keep) {
  while (root->pins.size() > keep) {
    CloseHandle(root->pins.back());
    root->pins.pop_back();
    root->components.pop_back();
  }
}

// The root whose path begins `path`, the longest if both do, with what follows it.
Root* RootOf(const char* path, const char** relative) {
  if (!services.confinement) {
    return nullptr;
  }
  Root* roots = services.confinement->roots;
  const char* paths[2] = {roots[0].path.c_str(), roots[1].path.c_str()};
  const int found = platform::RootOf(path, paths, 2, "\\/", relative);
  return found < 0 ? nullptr : &roots[found];
}

// True when `name` can be one component below a directory held: not empty, not "." or "..",
// and holding neither a separator nor a colon (which would name a stream of a file).
bool IsPlainComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("\\/:") == std::string::npos;
}

// Holds the chain of directories from `root` down to `components`, reusing what the last call
// left held. Returns 0 or a Win32 error code; on failure nothing below the root is held.
DWORD Pin(Root* root, const std::vector<std::string>& components) {
  std::size_t keep = 0;
  while (keep < root->components.size() && keep < components.size() &&
         root->components[keep] == components[keep]) {
    ++keep;
  }
  if (keep == root->components.size() && keep == components.size() && !root->pinnedFinal.empty()) {
    return 0;
  }
  Unpin(root, keep);
  for (std::size_t i = keep; i < components.size(); ++i) {
    std::wstring name;
    HANDLE pin = INVALID_HANDLE_VALUE;
    DWORD attributes = 0;
    DWORD error = ERROR_INVALID_NAME;
    if (WideFromUtf8(components[i].c_str(), &name)) {
      error =
          OpenEntry(root->pins.empty() ? root->handle : root->pins.back(), name, kDirectoryAccess,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, kNtDirectoryFile, &pin, &attributes);
    }
    if (error == 0) {
      try {
        root->components.push_back(components[i]);
      } catch (const std::bad_alloc&) {
        CloseHandle(pin);
        error = ERROR_NOT_ENOUGH_MEMORY;
      }
    }
    if (error == 0) {
      root->pins.push_back(pin);  // room was reserved by the caller
      continue;
    }
    Unpin(root, 0);
    root->pinnedFinal.clear();
    // Only the last directory of the chain is missing as such; one on the way to it is a
    // missing path.
    return error == ERROR_FILE_NOT_FOUND && i + 1 < components.size() ? ERROR_PATH_NOT_FOUND
                                                                      : error;
  }
  root->pinnedFinal = FinalPathOf(root->pins.empty() ? root->handle : root->pins.back());
  if (root->pinnedFinal.empty() || !IsAtOrBelow(root->pinnedFinal, root->finalPath)) {
    Unpin(root, 0);
    root->pinnedFinal.clear();
    return ERROR_PATH_NOT_FOUND;
  }
  return 0;
}

// Where a path leads: the directory to work in, open (held for a root, or owned by this
// record outside the roots), the last component within it for a call on an entry, and below a
// root the final path of that directory.
struct Location {
  HANDLE directory = INVALID_HANDLE_VALUE;
  bool owned = false;
  std::wstring leaf;
  std::wstring directoryFinal;  // empty outside the roots

  Location() = default;
  Location(const Location&) = delete;
  Location& operator=(const Location&) = delete;
  ~Location() {
    if (owned && directory != INVALID_HANDLE_VALUE) {
      CloseHandle(directory);
    }
  }
};

// Finds `path` for a call on it: a directory to list when `isDirectory`, else an entry of its
// directory. Below a root that directory and the chain above it are held (see Pin); outside
// the roots the path is used as it is given. Returns false with the last error set. May throw
// std::bad_alloc.
bool LocateWithMemory(const char* path, bool isDirectory, Location* location) {
  if (services.confinement && services.confinement->incomplete) {
    FailWith(kDosNotEnoughMemory);  // a root unknown is not to be reached by path
    return false;
  }
  const char* relative = nullptr;
  Root* root = RootOf(path, &relative);
  std::string leaf;
  if (root == nullptr) {
    // Outside both trees: the directory is opened by its path.
    std::string directory(path);
    if (!isDirectory) {
      std::size_t start = LastComponentStart(directory);
      leaf = directory.substr(start);
      directory.erase(start);
      if (!IsPlainComponent(leaf)) {
        FailWith(leaf.empty() ? kDosAccessDenied : kDosPathNotFound);
        return false;
      }
    }
    if (directory.empty() || (directory.size() == 2 && directory[1] == ':')) {
      directory += '.';  // the current directory (of that drive)
    }
    if (!isDirectory && !WideFromUtf8(leaf.c_str(), &location->leaf)) {
      FailWith(kDosPathNotFound);
      return false;
    }
    DWORD error = 0;
    location->directory = OpenDirectoryByPath(directory, &error);
    location->owned = true;
    if (location->directory == INVALID_HANDLE_VALUE) {
      Fail(error == ERROR_FILE_NOT_FOUND && !isDirectory ? ERROR_PATH_NOT_FOUND : error);
      return false;
    }
    return true;
  }
  if (root->handle == INVALID_HANDLE_VALUE) {
    Fail(root->openError);
    return false;
  }
  std::vector<std::string> components;
  while (*relative != '\0') {
    const char* end = relative;
    while (*end != '\0' && !IsSeparator(*end)) {
      ++end;
    }
    components.emplace_back(relative, end);
    if (!IsPlainComponent(components.back())) {
      FailWith(kDosPathNotFound);  // nothing may lead above, around or beside a directory held
      return false;
    }
    relative = end;
    while (IsSeparator(*relative)) {
      ++relative;
    }
  }
  if (!isDirectory) {
    if (components.empty()) {
      FailWith(kDosAccessDenied);  // the root itself is no entry to open, make or replace
      return false;
    }
    if (!WideFromUtf8(components.back().c_str(), &location->leaf)) {
      FailWith(kDosPathNotFound);
      return false;
    }
    components.pop_back();
  }
  // Room for the whole chain first, so that holding it cannot fail half-way for memory.
  root->pins.reserve(components.size());
  DWORD error = Pin(root, components);
  if (error == ERROR_FILE_NOT_FOUND && !isDirectory) {
    error = ERROR_PATH_NOT_FOUND;  // the directory that was to hold the entry
  }
  if (error != 0) {
    Fail(error);
    return false;
  }
  location->directoryFinal = root->pinnedFinal;
  location->directory = root->pins.empty() ? root->handle : root->pins.back();
  location->owned = false;
  if (services.hooks.pauseAfterLocating != nullptr) {
    services.hooks.pauseAfterLocating(path);
  }
  return true;
}

bool Locate(const char* path, bool isDirectory, Location* location) {
  try {
    return LocateWithMemory(path, isDirectory, location);
  } catch (const std::bad_alloc&) {
    FailWith(kDosNotEnoughMemory);
    return false;
  }
}

// True when the handle, opened for `location`, is where the path was to lead; always outside
// the roots. Sets the last error when it is not.
bool IsWhereLocated(HANDLE handle, const Location& location) {
  if (location.directoryFinal.empty() || IsEntryOf(handle, location.directoryFinal)) {
    return true;
  }
  FailWith(kDosPathNotFound);
  return false;
}

// --- Directory listings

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

// Adds the entry that `found` describes to `listing`, or leaves it out: junctions, symbolic
// links, mount points and devices are never listed or followed, nor are names too long for a
// record, nor temporary files; one left by a run that has ended is removed. `directory` is the
// handle of the directory listed.
void AddFound(const NtFullDirectoryInformation& found, HANDLE directory,
              DirectoryListing* listing) {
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
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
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
                          attributes));
}

// --- Open files

// Closes a replacement file and removes it, through its own handle.
void Discard(HANDLE handle) {
  MarkForRemoval(handle);
  CloseHandle(handle);
}

// Registers an open system handle and returns its number above 0, or -1 with the handle
// closed (and a replacement file removed).
int Register(HANDLE handle, FileSlot file) {
  file.handle = handle;
  const bool replacement = file.replacement;
  try {
    do {
      services.lastHandleNumber =
          services.lastHandleNumber >= 0x7FFFFFFF ? 1 : services.lastHandleNumber + 1;
    } while (services.openFiles.count(services.lastHandleNumber) != 0);
    services.openFiles.emplace(services.lastHandleNumber, std::move(file));
  } catch (const std::bad_alloc&) {
    if (replacement) {
      Discard(handle);
    } else {
      CloseHandle(handle);
    }
    return FailWith(kDosNotEnoughMemory);
  }
  return services.lastHandleNumber;
}

FileSlot* Lookup(int handle) {
  auto found = services.openFiles.find(handle);
  return found == services.openFiles.end() ? nullptr : &found->second;
}

// Attributes that an updated file keeps from the file it replaces. Read-only is not among
// them: such a target is never replaced.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// True when the entry at `location` is still the ordinary, writable file whose identity is
// `seen` (0: any such file), opened as itself; its attributes go to `attributes`. A reparse
// point that holds data counts as an ordinary file. Sets the last error when it is not.
bool StillTheSeenFile(const Location& location, FileIdentity seen, DWORD* attributes) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  NtStatus status = OpenRelative(location.directory, location.leaf, FILE_READ_ATTRIBUTES, kShareAll,
                                 kNtOpen, kNtOpenReparsePoint, 0, &handle);
  if (!IsSuccess(status)) {
    Fail(ErrorOfStatus(status));
    return false;
  }
  BY_HANDLE_FILE_INFORMATION information;
  DWORD tagged = 0;
  ULONG tag = 0;
  bool still = false;
  if (!GetFileInformationByHandle(handle, &information) ||
      !AttributesAndTag(handle, &tagged, &tag)) {
    Fail(GetLastError());
  } else if ((information.dwFileAttributes &
              (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY)) != 0 ||
             ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
              IsNameSurrogate(tag)) ||
             (seen != 0 && IdentityOf(information) != seen)) {
    FailWith(kDosAccessDenied);
  } else {
    still = IsWhereLocated(handle, location);
    *attributes = information.dwFileAttributes;
  }
  CloseHandle(handle);
  return still;
}

// Sets the last-write time of the open file to `stamp` again where the file system lost it
// when the file took its place. Returns false when it cannot be kept.
bool KeepStamp(HANDLE handle, const FileStamp& stamp) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    FILETIME lastWrite;
    if (!GetFileTime(handle, nullptr, nullptr, &lastWrite)) {
      return false;
    }
    FileStamp now = StampFromTime(SecondsFromFileTime(lastWrite));
    if (now.date == stamp.date && now.time == stamp.time) {
      return true;
    }
    if (attempt == 0) {
      lastWrite = FileTimeFromSeconds(TimeFromStamp(stamp));
      if (!SetFileTime(handle, nullptr, nullptr, &lastWrite)) {
        return false;
      }
    }
  }
  return false;
}

// Lists the directory open as `listed` into `listing`; leftovers are removed relative to
// `directory`, the same directory held. Returns 0 or a DOS error code; may throw
// std::bad_alloc.
int ListThrough(HANDLE listed, HANDLE directory, DirectoryListing* listing) {
  const NativeCalls& native = Native();
  std::vector<ULONGLONG> buffer(64 * 1024 / sizeof(ULONGLONG));
  const auto bufferBytes = static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG));
  for (bool first = true;; first = false) {
    NtIoStatusBlock io = {};
    NtStatus status = native.queryDirectoryFile(
        listed, nullptr, nullptr, nullptr, &io, buffer.data(), bufferBytes,
        kFileFullDirectoryInformation, FALSE, nullptr, first ? TRUE : FALSE);
    if (status == kStatusNoMoreFiles || status == kStatusNoSuchFile) {
      return 0;  // a drive's root may hold no entry at all, not even "." and ".."
    }
    if (!IsSuccess(status)) {
      return DosErrorOf(ErrorOfStatus(status));
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (std::size_t offset = 0;;) {
      const auto* found = reinterpret_cast<const NtFullDirectoryInformation*>(bytes + offset);
      AddFound(*found, directory, listing);
      if (found->nextEntryOffset == 0) {
        break;
      }
      offset += found->nextEntryOffset;
    }
  }
}

void RestoreOutputCodePage() {
  if (services.originalOutputCodePage != 0) {
    SetConsoleOutputCP(services.originalOutputCodePage);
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

unsigned long ProcessId() { return GetCurrentProcessId(); }

void SetPauseAfterLocating(void (*hook)(const char* path)) {
  services.hooks.pauseAfterLocating = hook;
}

std::uint64_t HostTag() {
  static std::uint64_t tag = 0;
  if (tag != 0) {
    return tag;
  }
  // A process id names one process only on one computer: its name tells them apart.
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD units = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &units)) {
    units = 0;
  }
  std::uint64_t fields[(sizeof(name) + 7) / 8] = {};
  std::memcpy(fields, name, units * sizeof(wchar_t));
  tag = MixIdentity(fields, (units * sizeof(wchar_t) + 7) / 8 + 1);
  return tag;
}

bool ProcessMayBeRunning(unsigned long processId) {
  if (processId == 0) {
    return false;
  }
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) {
    // A process that this one may not look at is running all the same.
    return GetLastError() != ERROR_INVALID_PARAMETER;
  }
  DWORD exitCode = 0;
  bool running = !GetExitCodeProcess(process, &exitCode) || exitCode == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

}  // namespace os

void StartPlatform(int* argc, char*** argv) {
  // Lines end in a line feed alone, as on POSIX, so that the output is the same bytes on every
  // system; the C runtime's text mode would write CR LF.
  int outputDescriptor = _fileno(stdout);
  if (outputDescriptor >= 0) {
    _setmode(outputDescriptor, _O_BINARY);
  }
  // Output is UTF-8 bytes; a console shows them as such only in this code page. The
  // console's own code page comes back when the process ends.
  services.originalOutputCodePage = GetConsoleOutputCP();
  if (services.originalOutputCodePage != 0 && services.originalOutputCodePage != CP_UTF8 &&
      SetConsoleOutputCP(CP_UTF8)) {
    std::atexit(RestoreOutputCodePage);
  }

  // The arguments in their UTF-8 form, kept for the whole run.
  static std::vector<std::string> arguments;
  static std::vector<char*> pointers;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    return;
  }
  arguments.resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    AppendUtf8(wide[i], std::wcslen(wide[i]), &arguments[i]);
  }
  LocalFree(wide);
  for (std::string& argument : arguments) {
    pointers.push_back(&argument[0]);
  }
  pointers.push_back(nullptr);
  *argc = count;
  *argv = pointers.data();
}

void ConfineToTrees(const char* firstRoot, const char* secondRoot) {
  EndConfinement();
  services.confinement.emplace();
  const char* given[2] = {firstRoot, secondRoot};
  for (int i = 0; i < 2; ++i) {
    if (given[i] == nullptr || given[i][0] == '\0') {
      continue;
    }
    Root& root = services.confinement->roots[i];
    if (!CopyText(given[i], &root.path)) {
      services.confinement->incomplete = true;
      continue;
    }
    // The roots are the user's to name: reparse points on the way to them are followed.
    root.handle = OpenDirectoryByPath(root.path, &root.openError);
    if (root.handle != INVALID_HANDLE_VALUE) {
      root.finalPath = FinalPathOf(root.handle);
      if (root.finalPath.empty()) {
        root.openError = ERROR_PATH_NOT_FOUND;
        CloseHandle(root.handle);
        root.handle = INVALID_HANDLE_VALUE;
      }
    }
  }
}

void EndConfinement() {
  if (!services.confinement) {
    return;
  }
  for (Root& root : services.confinement->roots) {
    Unpin(&root, 0);
    if (root.handle != INVALID_HANDLE_VALUE) {
      CloseHandle(root.handle);
    }
  }
  services.confinement.reset();
}

int MakeDirectory(const char* path, const char* /*sourcePath*/) {
  Location location;
  if (!Locate(path, false, &location)) {
    return -1;
  }
  // Adding a file to it is the right that flushing it takes.
  HANDLE made = INVALID_HANDLE_VALUE;
  NtStatus status =
      OpenRelative(location.directory, location.leaf,
                   FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_READ_ATTRIBUTES | DELETE, kShareAll,
                   kNtCreate, kNtDirectoryFile | kNtOpenReparsePoint, FILE_ATTRIBUTE_NORMAL, &made);
  if (!IsSuccess(status)) {
    return Fail(ErrorOfStatus(status));
  }
  int result = 0;
  if (!IsWhereLocated(made, location)) {
    MarkForRemoval(made);
    result = -1;
  } else if (!FlushFileBuffers(made)) {
    // The directory and its entry are on the device before anything is put in it; one that
    // may not be is removed again while it is empty.
    Fail(GetLastError());
    MarkForRemoval(made);
    result = -1;
  }
  CloseHandle(made);
  return result;
}

int OpenRegularNoFollow(const char* path) {
  Location location;
  if (!Locate(path, false, &location)) {
    return -1;
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD attributes = 0;
  DWORD error = OpenEntry(location.directory, location.leaf, FILE_GENERIC_READ, kShareAll,
                          kNtSequentialOnly, &handle, &attributes);
  if (error != 0) {
    return Fail(error);
  }
  if (GetFileType(handle) != FILE_TYPE_DISK || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(handle);
    return FailWith(kDosAccessDenied);
  }
  if (!IsWhereLocated(handle, location)) {
    CloseHandle(handle);
    return -1;
  }
  return Register(handle, FileSlot{});
}

int OpenFollowingLinks(const char* path) {
  std::wstring wide;
  if (!WidePath(path, &wide)) {
    return -1;
  }
  // Opens an existing file for reading. The share mode lets others read, write, rename and
  // delete it meanwhile, as POSIX does.
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return Fail(GetLastError());
  }
  if (GetFileType(handle) == FILE_TYPE_DISK && IsOpenDirectory(handle)) {
    CloseHandle(handle);
    return FailWith(kDosAccessDenied);
  }
  return Register(handle, FileSlot{});
}

long ReadFile(int handle, void* buffer, std::size_t count) {
  FileSlot* file = Lookup(handle);
  if (file == nullptr) {
    return FailWith(kDosReadFault);
  }
  DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(count, 0x40000000));
  DWORD got = 0;
  if (!::ReadFile(file->handle, buffer, wanted, &got, nullptr)) {
    DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
      return 0;  // the writing end of a pipe is closed: the end of the input
    }
    return FailWith(kDosReadFault);
  }
  return static_cast<long>(got);
}

long WriteFile(int handle, const void* buffer, std::size_t count) {
  FileSlot* file = Lookup(handle);
  if (file == nullptr) {
    return FailWith(kDosWriteFault);
  }
  const char* bytes = static_cast<const char*>(buffer);
  std::size_t written = 0;
  while (written < count) {
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(count - written, 0x40000000));
    DWORD put = 0;
    if (!::WriteFile(file->handle, bytes + written, wanted, &put, nullptr)) {
      return Fail(GetLastError());
    }
    if (put == 0) {
      return FailWith(kDosWriteFault);
    }
    written += put;
  }
  return static_cast<long>(count);
}

int CloseFile(int handle) {
  auto found = services.openFiles.find(handle);
  if (found == services.openFiles.end()) {
    return FailWith(kDosGeneralFailure);
  }
  HANDLE system = found->second.handle;
  services.openFiles.erase(found);
  if (!CloseHandle(system)) {
    return Fail(GetLastError());
  }
  return 0;
}

int GetFileIdentity(int handle, FileIdentity* identity) {
  FileSlot* file = Lookup(handle);
  if (file == nullptr) {
    return FailWith(kDosGeneralFailure);
  }
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file->handle, &information)) {
    return Fail(GetLastError());
  }
  *identity = IdentityOf(information);
  return 0;
}

int GetFileStamp(int handle, FileStamp* stamp) {
  FileSlot* file = Lookup(handle);
  if (file == nullptr) {
    return FailWith(kDosGeneralFailure);
  }
  FILETIME lastWrite;
  if (!GetFileTime(file->handle, nullptr, nullptr, &lastWrite)) {
    return Fail(GetLastError());
  }
  *stamp = StampFromTime(SecondsFromFileTime(lastWrite));
  return 0;
}

int SetFileStamp(int handle, const FileStamp& stamp) {
  FileSlot* file = Lookup(handle);
  if (file == nullptr) {
    return FailWith(kDosGeneralFailure);
  }
  // Null leaves the creation and the access time as they are.
  FILETIME lastWrite = FileTimeFromSeconds(TimeFromStamp(stamp));
  if (!SetFileTime(file->handle, nullptr, nullptr, &lastWrite)) {
    return Fail(GetLastError());
  }
  if (file->replacement) {
    file->stampSet = true;
    file->stamp = stamp;
  }
  return 0;
}

int BeginReplacement(const char* targetPath, int /*sourceHandle*/, ReplaceMode mode,
                     FileIdentity seenTarget) {
  Location location;
  if (!Locate(targetPath, false, &location)) {
    return -1;
  }
  // Nothing of the source is carried over but its bytes and stamp: a new file is a plain
  // file, and an updated one keeps the attributes of the file it replaces.
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if (mode == ReplaceMode::kUpdate) {
    // Only the file the scan saw is replaced: not one saved since, not one made read-only,
    // and not one that has gone.
    DWORD existing = 0;
    if (!StillTheSeenFile(location, seenTarget, &existing)) {
      return -1;
    }
    if ((existing & kKeptAttributes) != 0) {
      attributes = existing & kKeptAttributes;
    }
  }

  FileSlot file;
  file.replacement = true;
  file.mode = mode;
  file.seenTarget = seenTarget;
  HANDLE handle = INVALID_HANDLE_VALUE;
  // A name that is taken (by a file a killed run left under a process number now reused)
  // gives way to the next one. No sharing: nobody else can open the file, to read it or
  // otherwise, until it is closed. Delete access lets it be renamed into place, or removed,
  // through this handle.
  for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    std::wstring temporary;
    try {
      if (!WideFromUtf8(NewTemporaryName().c_str(), &temporary)) {
        return FailWith(kDosGeneralFailure);
      }
    } catch (const std::bad_alloc&) {
      return FailWith(kDosNotEnoughMemory);
    }
    NtStatus status = OpenRelative(location.directory, temporary,
                                   FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE, 0, kNtCreate,
                                   kNtNonDirectoryFile | kNtSequentialOnly, attributes, &handle);
    if (!IsSuccess(status) && status != kStatusObjectNameCollision) {
      return Fail(ErrorOfStatus(status));
    }
  }
  if (handle == INVALID_HANDLE_VALUE) {
    return FailWith(kDosAccessDenied);
  }
  // Nothing is written through a handle that a reparse point led out of the directory held.
  if (!IsWhereLocated(handle, location)) {
    Discard(handle);
    return -1;
  }
  return Register(handle, std::move(file));
}

int CommitReplacement(int handle, const char* targetPath) {
  auto found = services.openFiles.find(handle);
  if (found == services.openFiles.end() || !found->second.replacement) {
    return FailWith(kDosAccessDenied);
  }
  FileSlot file = std::move(found->second);
  services.openFiles.erase(found);

  // The file is looked at where it is before it is moved: still in the directory held.
  Location location;
  bool ready = Locate(targetPath, false, &location) && IsWhereLocated(file.handle, location);
  if (ready && file.mode == ReplaceMode::kUpdate) {
    // The last look at the target comes right before the rename: an edit saved during the
    // copy is kept, and the copy is dropped.
    DWORD attributes = 0;
    ready = StillTheSeenFile(location, file.seenTarget, &attributes);
  }
  if (ready && !FlushFileBuffers(file.handle)) {
    // The copy, its bytes and its stamp, is on the device before its name is.
    Fail(GetLastError());
    ready = false;
  }
  if (ready) {
    // An add replaces nothing that holds the name; an update replaces the file just checked.
    NtStatus status = RenameInto(file.handle, location.directory, location.leaf,
                                 file.mode == ReplaceMode::kUpdate);
    if (!IsSuccess(status)) {
      Fail(ErrorOfStatus(status));
      ready = false;
    }
  }
  if (!ready) {
    Discard(file.handle);
    return -1;
  }
  // A file system may give the file the time of the rename: its stamp is checked and set
  // again, through the same handle.
  bool kept = !file.stampSet || KeepStamp(file.handle, file.stamp);
  // Flushed again in its place, on every file system: NTFS then writes its log, which holds
  // the rename, and FAT the entry at the new name, before the next file begins. So every
  // change is on the device as soon as it is made, and FlushChanges has nothing left to do.
  const bool flushed = FlushFileBuffers(file.handle) != 0;
  if (!flushed) {
    Fail(GetLastError());
  }
  CloseHandle(file.handle);
  if (!flushed) {
    return -1;
  }
  return kept ? 0 : 1;
}

int FlushChanges() { return 0; }

void AbandonReplacement(int handle) {
  auto found = services.openFiles.find(handle);
  if (found == services.openFiles.end()) {
    return;
  }
  if (found->second.replacement) {
    Discard(found->second.handle);
  } else {
    CloseHandle(found->second.handle);
  }
  services.openFiles.erase(found);
}

}  // namespace platform
