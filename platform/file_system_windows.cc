// The file-system services on Windows, on the wide-character Win32 API: this system's own calls
// only; what every system shares is in file_system_shared.cc.
//
// Names are UTF-8 inside the program and UTF-16 on the system side. The conversion is this
// file's own: a name that holds a lone surrogate (which Windows allows) becomes the three-byte
// form of that code unit and converts back to the same unit, so every name Windows can hold
// survives the round trip.
//
// Below the roots of a pair no junction, symbolic link or other reparse point is followed. The
// Win32 calls take whole paths, so each directory on the way to an entry is opened as itself,
// refused when it is a reparse point, and held open without delete sharing while the services
// work in it, so that it can be neither renamed nor removed and replaced meanwhile; every file
// opened below a root must then sit, by its final path, in the directory so held.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "platform/file_system_os.h"
#include "platform/stamp.h"

#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295L
#endif
#ifndef ERROR_STOPPED_ON_SYMLINK
#define ERROR_STOPPED_ON_SYMLINK 681L
#endif

namespace platform {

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

// Appends the UTF-8 form of the UTF-16 text to `text`. A lone surrogate is written as the
// three bytes its code point would take.
void AppendUtf8(const wchar_t* wide, std::size_t length, std::string* text) {
  for (std::size_t i = 0; i < length; ++i) {
    std::uint32_t unit = static_cast<std::uint16_t>(wide[i]);
    std::uint32_t point = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length) {
      std::uint32_t next = static_cast<std::uint16_t>(wide[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        point = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      }
    }
    if (point < 0x80) {
      text->push_back(static_cast<char>(point));
    } else if (point < 0x800) {
      text->push_back(static_cast<char>(0xC0 | (point >> 6)));
      text->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
      text->push_back(static_cast<char>(0xE0 | (point >> 12)));
      text->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      text->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
      text->push_back(static_cast<char>(0xF0 | (point >> 18)));
      text->push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
      text->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      text->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
  }
}

// The UTF-16 form of the zero-terminated UTF-8 `text`, in `wide`. Returns false for bytes
// that are not UTF-8 (an overlong form, a code point past U+10FFFF, a cut-off sequence).
// The three-byte form of a surrogate is taken as that code unit.
bool WideFromUtf8(const char* text, std::wstring* wide) {
  wide->clear();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  while (*bytes != 0) {
    std::uint32_t lead = *bytes++;
    int following = 0;
    std::uint32_t point = 0;
    std::uint32_t smallest = 0;
    if (lead < 0x80) {
      point = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      point = lead & 0x1F;
      following = 1;
      smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      point = lead & 0x0F;
      following = 2;
      smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      point = lead & 0x07;
      following = 3;
      smallest = 0x10000;
    } else {
      return false;
    }
    for (int i = 0; i < following; ++i) {
      if ((*bytes & 0xC0) != 0x80) {
        return false;
      }
      point = (point << 6) | (*bytes++ & 0x3F);
    }
    if (point < smallest || point > 0x10FFFF) {
      return false;
    }
    if (point >= 0x10000) {
      point -= 0x10000;
      wide->push_back(static_cast<wchar_t>(0xD800 + (point >> 10)));
      wide->push_back(static_cast<wchar_t>(0xDC00 + (point & 0x3FF)));
    } else {
      wide->push_back(static_cast<wchar_t>(point));
    }
  }
  return true;
}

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

std::int64_t SecondsFromFileTime(const FILETIME& time) {
  return static_cast<std::int64_t>(FileTimeTicks(time) / kFileTimePerSecond) -
         static_cast<std::int64_t>(kUnixEpochInFileTime / kFileTimePerSecond);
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

// What the directory entry and the open file both tell of a file. The file ID is not among
// them: a directory search does not report it.
FileIdentity IdentityOf(const FILETIME& lastWrite, const FILETIME& creation, DWORD sizeHigh,
                        DWORD sizeLow, DWORD attributes) {
  const std::uint64_t fields[] = {FileTimeTicks(lastWrite), FileTimeTicks(creation),
                                  (std::uint64_t{sizeHigh} << 32) | sizeLow,
                                  attributes & kIdentityAttributes};
  return MixIdentity(fields, sizeof(fields) / sizeof(fields[0]));
}

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& information) {
  return IdentityOf(information.ftLastWriteTime, information.ftCreationTime,
                    information.nFileSizeHigh, information.nFileSizeLow,
                    information.dwFileAttributes);
}

// --- Handles opened as themselves

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens the entry at `wide` itself, not what a reparse point there leads to; a directory too.
HANDLE OpenAsItself(const std::wstring& wide, DWORD access, DWORD share) {
  return CreateFileW(wide.c_str(), access, share, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

// --- Confinement

// A root of the pair in hand, and the chain of directories below it that the last call worked
// in. Invariant: `pins` holds one open handle for each of `components`, the directory named by
// the first i+1 components in pins[i]; `pinnedFinal` is the final path of the last of them
// (of the root when there is none).
struct Root {
  std::string path;
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD openError = 0;  // why `handle` could not be opened
  std::wstring finalPath;
  std::vector<std::string> components;
  std::vector<HANDLE> pins;
  std::wstring pinnedFinal;
};

Root roots[2];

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
  Root* best = nullptr;
  for (Root& root : roots) {
    const std::size_t length = root.path.size();
    if (length == 0 || std::strncmp(path, root.path.c_str(), length) != 0) {
      continue;
    }
    if (!IsSeparator(root.path[length - 1]) && path[length] != '\0' && !IsSeparator(path[length])) {
      continue;
    }
    if (best == nullptr || length > best->path.size()) {
      best = &root;
    }
  }
  if (best != nullptr) {
    const char* rest = path + best->path.size();
    while (IsSeparator(*rest)) {
      ++rest;
    }
    *relative = rest;
  }
  return best;
}

// Opens directory `path` as itself and checks it is a directory and no reparse point. Its
// delete sharing is withheld, so it cannot be renamed or removed while it is held. Returns the
// handle, or INVALID_HANDLE_VALUE with `*error` set.
HANDLE PinDirectory(const std::string& path, DWORD* error) {
  std::wstring wide;
  if (!WidePath(path.c_str(), &wide)) {
    *error = ERROR_INVALID_NAME;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = OpenAsItself(wide, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return handle;
  }
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) {
    *error = GetLastError();
  } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    *error = ERROR_PATH_NOT_FOUND;  // a junction or link is refused as a missing directory
  } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *error = ERROR_DIRECTORY;
  } else {
    return handle;
  }
  CloseHandle(handle);
  return INVALID_HANDLE_VALUE;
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
  std::string path = root->path;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (!path.empty() && !IsSeparator(path.back())) {
      path.push_back('\\');
    }
    path += components[i];
    if (i < keep) {
      continue;
    }
    DWORD error = 0;
    HANDLE pin = PinDirectory(path, &error);
    if (pin == INVALID_HANDLE_VALUE) {
      Unpin(root, 0);
      root->pinnedFinal.clear();
      // Only the last directory of the chain is missing as such; one on the way to it is a
      // missing path.
      return error == ERROR_FILE_NOT_FOUND && i + 1 < components.size() ? ERROR_PATH_NOT_FOUND
                                                                        : error;
    }
    root->pins.push_back(pin);
    root->components.push_back(components[i]);
  }
  root->pinnedFinal = FinalPathOf(root->pins.empty() ? root->handle : root->pins.back());
  if (root->pinnedFinal.empty() || !IsAtOrBelow(root->pinnedFinal, root->finalPath)) {
    Unpin(root, 0);
    root->pinnedFinal.clear();
    return ERROR_PATH_NOT_FOUND;
  }
  return 0;
}

// Where a path leads: its wide form for the Win32 calls, and below a root the final path of
// the directory held for it (the directory itself, or the one that holds it); empty outside
// the roots.
struct Location {
  std::wstring wide;
  std::wstring directoryFinal;
  HANDLE directory = INVALID_HANDLE_VALUE;
};

// Finds `path` for a call on it: a directory to search when `isDirectory`, else an entry of
// its directory. Below a root that directory and the chain above it are held (see Pin).
// Returns false with the last error set.
bool Locate(const char* path, bool isDirectory, Location* location) {
  if (!WidePath(path, &location->wide)) {
    return false;
  }
  const char* relative = nullptr;
  Root* root = RootOf(path, &relative);
  if (root == nullptr) {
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
    if (components.back() == "." || components.back() == "..") {
      FailWith(kDosPathNotFound);  // nothing may lead above or around a directory held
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
    components.pop_back();
  }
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
  return true;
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

// --- Directory searches

// The DOS attribute bits, which Windows keeps in the same places.
constexpr DWORD kDosAttributeBits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY |
                                    FILE_ATTRIBUTE_ARCHIVE;

// Adds the entry that `found` describes to `listing`, or leaves it out: reparse points
// (symbolic links, junctions, mount points) and devices are never listed or followed, nor
// are names too long for a record, nor temporary files; one left by a run that has ended is
// removed. `directory` is the wide path of the directory up to and including its separator.
void AddFound(const WIN32_FIND_DATAW& found, const std::wstring& directory,
              DirectoryListing* listing) {
  DWORD attributes = found.dwFileAttributes;
  if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return;
  }
  std::string name;
  AppendUtf8(found.cFileName, std::wcslen(found.cFileName), &name);
  if (name.size() >= kFindNameSize) {
    return;
  }
  std::uint32_t size = 0;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    unsigned long processId = 0;
    if (IsTemporaryName(name.c_str(), &processId)) {
      // A replacement that never took its target's place. Once its run has ended it is of no
      // use to anyone; while that run goes on it is left to it.
      if (processId != os::ProcessId() && !os::ProcessMayBeRunning(processId)) {
        DeleteFileW((directory + found.cFileName).c_str());
      }
      return;
    }
    size = found.nFileSizeHigh != 0 ? 0xFFFFFFFFu : std::uint32_t{found.nFileSizeLow};
  }
  listing->Add(name.c_str(), name.size(),
               static_cast<unsigned char>(attributes & kDosAttributeBits),
               StampFromTime(SecondsFromFileTime(found.ftLastWriteTime)), size,
               IdentityOf(found.ftLastWriteTime, found.ftCreationTime, found.nFileSizeHigh,
                          found.nFileSizeLow, attributes));
}

// --- Open files

// Every open file by its handle number; for a replacement file also what its commit needs.
struct FileSlot {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool replacement = false;
  std::wstring temporaryPath;
  ReplaceMode mode = ReplaceMode::kAdd;
  FileIdentity seenTarget = 0;
  std::wstring directoryFinal;  // of the directory it was made in; empty outside the roots
  bool stampSet = false;
  FileStamp stamp = {0, 0};
};
std::map<int, FileSlot> openFiles;
int lastHandleNumber = 0;

// Registers an open system handle and returns its number above 0, or -1 with the handle
// closed.
int Register(HANDLE handle, FileSlot file) {
  file.handle = handle;
  try {
    do {
      lastHandleNumber = lastHandleNumber >= 0x7FFFFFFF ? 1 : lastHandleNumber + 1;
    } while (openFiles.count(lastHandleNumber) != 0);
    openFiles.emplace(lastHandleNumber, std::move(file));
  } catch (const std::bad_alloc&) {
    CloseHandle(handle);
    return FailWith(kDosNotEnoughMemory);
  }
  return lastHandleNumber;
}

FileSlot* Lookup(int handle) {
  auto found = openFiles.find(handle);
  return found == openFiles.end() ? nullptr : &found->second;
}

// Opens an existing file for reading. The share mode lets others read, write, rename and
// delete it meanwhile, as POSIX does.
HANDLE OpenForReading(const std::wstring& wide, DWORD flags) {
  HANDLE handle =
      CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Fail(GetLastError());
  }
  return handle;
}

// True when the open handle is a directory on disk.
bool IsOpenDirectory(HANDLE handle, bool* isReparsePoint) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) {
    *isReparsePoint = false;
    return false;
  }
  *isReparsePoint = (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Attributes that an updated file keeps from the file it replaces. Read-only is not among
// them: such a target is never replaced.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// What an update may replace: an ordinary file without the read-only attribute.
bool IsReplaceable(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                        FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY)) == 0;
}

// True when the entry at `location` is still the ordinary, writable file whose identity is
// `seen` (0: any such file), reached through no reparse point; its attributes go to
// `attributes`. Sets the last error when it is not.
bool StillTheSeenFile(const Location& location, FileIdentity seen, DWORD* attributes) {
  HANDLE handle = OpenAsItself(location.wide, FILE_READ_ATTRIBUTES, kShareAll);
  if (handle == INVALID_HANDLE_VALUE) {
    Fail(GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION information;
  bool still = false;
  if (!GetFileInformationByHandle(handle, &information)) {
    Fail(GetLastError());
  } else if (!IsReplaceable(information.dwFileAttributes) ||
             (seen != 0 && IdentityOf(information) != seen)) {
    FailWith(kDosAccessDenied);
  } else {
    still = IsWhereLocated(handle, location);
    *attributes = information.dwFileAttributes;
  }
  CloseHandle(handle);
  return still;
}

// Sets the last-write time of the file at `location` to `stamp` again where the file system
// lost it when the file took its place. Returns false when it cannot be kept.
bool KeepStamp(const Location& location, const FileStamp& stamp) {
  HANDLE handle =
      OpenAsItself(location.wide, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  bool kept = false;
  if (IsWhereLocated(handle, location)) {
    for (int attempt = 0; attempt < 2 && !kept; ++attempt) {
      FILETIME lastWrite;
      if (!GetFileTime(handle, nullptr, nullptr, &lastWrite)) {
        break;
      }
      FileStamp now = StampFromTime(SecondsFromFileTime(lastWrite));
      kept = now.date == stamp.date && now.time == stamp.time;
      if (!kept && attempt == 0) {
        lastWrite = FileTimeFromSeconds(TimeFromStamp(stamp));
        if (!SetFileTime(handle, nullptr, nullptr, &lastWrite)) {
          break;
        }
      }
    }
  }
  CloseHandle(handle);
  return kept;
}

UINT originalOutputCodePage = 0;

void RestoreOutputCodePage() {
  if (originalOutputCodePage != 0) {
    SetConsoleOutputCP(originalOutputCodePage);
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
  std::wstring widePattern;
  if (!WidePath(pattern, &widePattern)) {
    return GetLastDosError();
  }
  std::size_t wideSeparator = widePattern.find_last_of(L"\\/");
  std::wstring directory;
  if (wideSeparator != std::wstring::npos) {
    directory = widePattern.substr(0, wideSeparator + 1);
  } else if (widePattern.size() >= 2 && widePattern[1] == L':') {
    directory = widePattern.substr(0, 2);
  }
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW(widePattern.c_str(), FindExInfoBasic, &found,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      // Also what a directory without even "." and ".." (a drive's root) gives.
      DWORD attributes = GetFileAttributesW(directory.empty() ? L"." : directory.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return 0;
      }
    }
    return DosErrorOf(error);
  }
  DWORD error = 0;
  try {
    do {
      AddFound(found, directory, listing);
    } while (FindNextFileW(find, &found));
    error = GetLastError();
  } catch (...) {
    ::FindClose(find);
    throw;
  }
  ::FindClose(find);
  if (error != ERROR_NO_MORE_FILES) {
    return DosErrorOf(error);
  }
  // The directory held is searched by its path: one that has become a reparse point since it
  // was checked (only an empty one can) may have led elsewhere.
  bool isReparsePoint = false;
  if (location.directory != INVALID_HANDLE_VALUE &&
      (!IsOpenDirectory(location.directory, &isReparsePoint) || isReparsePoint)) {
    return kDosPathNotFound;
  }
  return 0;
}

unsigned long ProcessId() { return GetCurrentProcessId(); }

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
  originalOutputCodePage = GetConsoleOutputCP();
  if (originalOutputCodePage != 0 && originalOutputCodePage != CP_UTF8 &&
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
  const char* given[2] = {firstRoot, secondRoot};
  for (int i = 0; i < 2; ++i) {
    if (given[i] == nullptr || given[i][0] == '\0') {
      continue;
    }
    Root& root = roots[i];
    root.path = given[i];
    // The roots are the user's to name: reparse points on the way to them are followed.
    std::wstring wide;
    if (!WidePath(root.path.c_str(), &wide)) {
      root.openError = ERROR_INVALID_NAME;
      continue;
    }
    root.handle =
        CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    bool isReparsePoint = false;
    if (root.handle == INVALID_HANDLE_VALUE) {
      root.openError = GetLastError();
    } else if (!IsOpenDirectory(root.handle, &isReparsePoint)) {
      root.openError = ERROR_DIRECTORY;
    } else {
      root.finalPath = FinalPathOf(root.handle);
      root.openError = root.finalPath.empty() ? ERROR_PATH_NOT_FOUND : 0;
    }
    if (root.openError != 0 && root.handle != INVALID_HANDLE_VALUE) {
      CloseHandle(root.handle);
      root.handle = INVALID_HANDLE_VALUE;
    }
  }
}

void EndConfinement() {
  for (Root& root : roots) {
    Unpin(&root, 0);
    if (root.handle != INVALID_HANDLE_VALUE) {
      CloseHandle(root.handle);
    }
    root = Root();
  }
}

int MakeDirectory(const char* path) {
  Location location;
  if (!Locate(path, false, &location)) {
    return -1;
  }
  if (!CreateDirectoryW(location.wide.c_str(), nullptr)) {
    return Fail(GetLastError());
  }
  if (location.directoryFinal.empty()) {
    return 0;
  }
  // The directory held may have become a reparse point (only an empty one can) and led the
  // new directory elsewhere: then it is removed again, through its handle.
  HANDLE made = OpenAsItself(location.wide, FILE_READ_ATTRIBUTES | DELETE, kShareAll);
  if (made == INVALID_HANDLE_VALUE) {
    return Fail(GetLastError());
  }
  int result = 0;
  if (!IsWhereLocated(made, location)) {
    FILE_DISPOSITION_INFO disposition = {TRUE};
    SetFileInformationByHandle(made, FileDispositionInfo, &disposition, sizeof(disposition));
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
  // The reparse point itself is opened, never what it leads to, and then refused.
  HANDLE handle =
      OpenForReading(location.wide, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN);
  if (handle == INVALID_HANDLE_VALUE) {
    return -1;
  }
  bool isReparsePoint = false;
  if (GetFileType(handle) != FILE_TYPE_DISK || IsOpenDirectory(handle, &isReparsePoint) ||
      isReparsePoint) {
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
  HANDLE handle = OpenForReading(wide, FILE_FLAG_SEQUENTIAL_SCAN);
  if (handle == INVALID_HANDLE_VALUE) {
    return -1;
  }
  bool isReparsePoint = false;
  if (GetFileType(handle) == FILE_TYPE_DISK && IsOpenDirectory(handle, &isReparsePoint)) {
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
  auto found = openFiles.find(handle);
  if (found == openFiles.end()) {
    return FailWith(kDosGeneralFailure);
  }
  HANDLE system = found->second.handle;
  openFiles.erase(found);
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
  std::string target(targetPath);
  std::string directory = target.substr(0, LastComponentStart(target));

  FileSlot file;
  file.replacement = true;
  file.mode = mode;
  file.seenTarget = seenTarget;
  file.directoryFinal = location.directoryFinal;
  HANDLE handle = INVALID_HANDLE_VALUE;
  // A name that is taken (by a file a killed run left under a process number now reused)
  // gives way to the next one. No sharing: nobody else can open the file, to read it or
  // otherwise, until it is closed to take the target's place.
  for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    std::string temporary;
    try {
      temporary = directory + NewTemporaryName();
    } catch (const std::bad_alloc&) {
      return FailWith(kDosNotEnoughMemory);
    }
    if (!WidePath(temporary.c_str(), &file.temporaryPath)) {
      return -1;
    }
    handle = CreateFileW(file.temporaryPath.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0,
                         nullptr, CREATE_NEW, attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
        return Fail(error);
      }
    }
  }
  if (handle == INVALID_HANDLE_VALUE) {
    return FailWith(kDosAccessDenied);
  }
  // Nothing is written through a handle that a reparse point led out of the directory held.
  if (!IsWhereLocated(handle, location)) {
    CloseHandle(handle);
    DeleteFileW(file.temporaryPath.c_str());
    return -1;
  }
  std::wstring temporaryPath = file.temporaryPath;
  int number = Register(handle, std::move(file));
  if (number < 0) {
    DeleteFileW(temporaryPath.c_str());
  }
  return number;
}

int CommitReplacement(int handle, const char* targetPath) {
  auto found = openFiles.find(handle);
  if (found == openFiles.end() || !found->second.replacement) {
    return FailWith(kDosAccessDenied);
  }
  FileSlot file = std::move(found->second);
  openFiles.erase(found);

  // The file is looked at where it is before it is closed: still in the directory held.
  Location location;
  bool ready = Locate(targetPath, false, &location) && IsWhereLocated(file.handle, location);
  if (!CloseHandle(file.handle) && ready) {
    Fail(GetLastError());
    ready = false;
  }
  if (ready) {
    DWORD flags = 0;
    if (file.mode == ReplaceMode::kUpdate) {
      // The last look at the target comes right before the move: an edit saved during the
      // copy is kept, and the copy is dropped.
      DWORD attributes = 0;
      ready = StillTheSeenFile(location, file.seenTarget, &attributes);
      flags = MOVEFILE_REPLACE_EXISTING;
    }
    // Without MOVEFILE_REPLACE_EXISTING the move fails when anything holds the name.
    if (ready && !MoveFileExW(file.temporaryPath.c_str(), location.wide.c_str(), flags)) {
      Fail(GetLastError());
      ready = false;
    }
  }
  if (!ready) {
    DeleteFileW(file.temporaryPath.c_str());
    return -1;
  }
  // A file system may give the file the time of the move: its stamp is checked and set again.
  if (file.stampSet && !KeepStamp(location, file.stamp)) {
    return 1;
  }
  return 0;
}

void AbandonReplacement(int handle) {
  auto found = openFiles.find(handle);
  if (found == openFiles.end()) {
    return;
  }
  CloseHandle(found->second.handle);
  if (found->second.replacement) {
    DeleteFileW(found->second.temporaryPath.c_str());
  }
  openFiles.erase(found);
}

}  // namespace platform
