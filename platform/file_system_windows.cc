// The file-system services on Windows, on the wide-character Win32 API.
//
// Names are UTF-8 inside the program and UTF-16 on the system side. The conversion is this
// file's own: a name that holds a lone surrogate (which Windows allows) becomes the three-byte
// form of that code unit and converts back to the same unit, so every name Windows can hold
// survives the round trip.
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

#include "platform/directory_listing.h"
#include "platform/file_system.h"
#include "platform/stamp.h"

#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295L
#endif

namespace {

int lastDosError = 0;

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
int Fail(DWORD error) {
  lastDosError = DosErrorOf(error);
  return -1;
}

int FailWith(int dosError) {
  lastDosError = dosError;
  return -1;
}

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

std::int64_t SecondsFromFileTime(const FILETIME& time) {
  std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / kFileTimePerSecond) -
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

// --- Directory searches

// The DOS attribute bits, which Windows keeps in the same places.
constexpr DWORD kDosAttributeBits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY |
                                    FILE_ATTRIBUTE_ARCHIVE;

// Adds the entry that `found` describes to `listing`, or leaves it out: reparse points
// (symbolic links, junctions, mount points) and devices are never listed or followed, nor
// are names too long for a record. A temporary file of an earlier run is removed;
// `directory` is the wide path of the directory up to and including its separator.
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
    if (IsTemporaryName(name.c_str())) {
      // Left over from a run that was stopped while replacing a file; it never became the
      // file it was to replace, so removing it loses nothing.
      DeleteFileW((directory + found.cFileName).c_str());
      return;
    }
    size = found.nFileSizeHigh != 0 ? 0xFFFFFFFFu : std::uint32_t{found.nFileSizeLow};
  }
  listing->Add(name.c_str(), name.size(), static_cast<unsigned char>(attributes & kDosAttributeBits),
               StampFromTime(SecondsFromFileTime(found.ftLastWriteTime)), size);
}

// Lists the directory that the wide search pattern names into `listing`. Returns 0 or a Win32
// error code; a directory without a single entry gives ERROR_NO_MORE_FILES.
DWORD ListDirectory(const std::wstring& pattern, DirectoryListing* listing) {
  std::size_t separator = pattern.find_last_of(L"\\/");
  std::wstring directory;
  if (separator != std::wstring::npos) {
    directory = pattern.substr(0, separator + 1);
  } else if (pattern.size() >= 2 && pattern[1] == L':') {
    directory = pattern.substr(0, 2);
  }
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      // Also what a directory without even "." and ".." (a drive's root) gives.
      DWORD attributes = GetFileAttributesW(directory.empty() ? L"." : directory.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return ERROR_NO_MORE_FILES;
      }
    }
    return error;
  }
  DWORD error = 0;
  try {
    do {
      AddFound(found, directory, listing);
    } while (FindNextFileW(find, &found));
    error = GetLastError();
  } catch (const std::bad_alloc&) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  ::FindClose(find);
  if (error != ERROR_NO_MORE_FILES) {
    return error;
  }
  return listing->Empty() ? ERROR_NO_MORE_FILES : 0;
}

// --- Open files

// Every open file by its handle number; for a replacement file also the temporary file's
// path and how it is to take the target's place.
struct FileSlot {
  HANDLE handle;
  bool replacement;
  std::wstring temporaryPath;
  platform::ReplaceMode mode;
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
HANDLE OpenForReading(const char* path, DWORD flags) {
  std::wstring wide;
  if (!WidePath(path, &wide)) {
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, flags, nullptr);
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

std::string NewTemporaryPath(const std::string& directory) {
  static unsigned long counter = 0;
  char name[64];
  std::snprintf(name, sizeof(name), "%s%lu-%lu", kTemporaryPrefix,
                static_cast<unsigned long>(GetCurrentProcessId()), ++counter);
  return directory + name;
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

UINT originalOutputCodePage = 0;

void RestoreOutputCodePage() {
  if (originalOutputCodePage != 0) {
    SetConsoleOutputCP(originalOutputCodePage);
  }
}

}  // namespace

int platform::GetLastDosError() { return lastDosError; }

void platform::StartPlatform(int* argc, char*** argv) {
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

int platform::FindFirst(const char* pattern, FindRecord* record, unsigned char /*attributeMask*/) {
  ClearListing(record);
  std::wstring widePattern;
  if (!WidePath(pattern, &widePattern)) {
    return -1;
  }
  auto* listing = new (std::nothrow) DirectoryListing;
  if (listing == nullptr) {
    return FailWith(kDosNotEnoughMemory);
  }
  DWORD error = ListDirectory(widePattern, listing);
  if (error != 0) {
    delete listing;
    return Fail(error);
  }
  StartListing(listing, record);
  return 0;
}

int platform::FindNext(FindRecord* record) {
  if (!NextListed(record)) {
    return FailWith(kDosNoMoreFiles);
  }
  return 0;
}

void platform::FindClose(FindRecord* record) { CloseListing(record); }

int platform::MakeDirectory(const char* path) {
  std::wstring wide;
  if (!WidePath(path, &wide)) {
    return -1;
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    return Fail(GetLastError());
  }
  return 0;
}

int platform::OpenRegularNoFollow(const char* path) {
  // The reparse point itself is opened, never what it leads to, and then refused.
  HANDLE handle = OpenForReading(path, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN);
  if (handle == INVALID_HANDLE_VALUE) {
    return -1;
  }
  bool isReparsePoint = false;
  if (GetFileType(handle) != FILE_TYPE_DISK || IsOpenDirectory(handle, &isReparsePoint) ||
      isReparsePoint) {
    CloseHandle(handle);
    return FailWith(kDosAccessDenied);
  }
  return Register(handle, FileSlot{});
}

int platform::OpenFollowingLinks(const char* path) {
  HANDLE handle = OpenForReading(path, FILE_FLAG_SEQUENTIAL_SCAN);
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

long platform::ReadFile(int handle, void* buffer, std::size_t count) {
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

long platform::WriteFile(int handle, const void* buffer, std::size_t count) {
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

int platform::CloseFile(int handle) {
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

int platform::GetFileStamp(int handle, FileStamp* stamp) {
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

int platform::SetFileStamp(int handle, const FileStamp& stamp) {
  FileSlot* file = Lookup(handle);
  if (file == nullptr) {
    return FailWith(kDosGeneralFailure);
  }
  // Null leaves the creation and the access time as they are.
  FILETIME lastWrite = FileTimeFromSeconds(TimeFromStamp(stamp));
  if (!SetFileTime(file->handle, nullptr, nullptr, &lastWrite)) {
    return Fail(GetLastError());
  }
  return 0;
}

int platform::BeginReplacement(const char* targetPath, int /*sourceHandle*/, platform::ReplaceMode mode) {
  // Nothing of the source is carried over but its bytes and stamp: a new file is a plain
  // file, and an updated one keeps the attributes of the file it replaces.
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  bool targetExists = false;
  if (mode == platform::ReplaceMode::kUpdate) {
    std::wstring target;
    if (!WidePath(targetPath, &target)) {
      return -1;
    }
    DWORD existing = GetFileAttributesW(target.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES) {
      if (!IsReplaceable(existing)) {
        return FailWith(kDosAccessDenied);
      }
      targetExists = true;
      if ((existing & kKeptAttributes) != 0) {
        attributes = existing & kKeptAttributes;
      }
    } else {
      DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        return Fail(error);
      }
    }
  }
  std::string target(targetPath);
  std::string directory = target.substr(0, LastComponentStart(target));

  FileSlot file;
  file.replacement = true;
  file.mode = targetExists ? platform::ReplaceMode::kUpdate : platform::ReplaceMode::kAdd;
  HANDLE handle = INVALID_HANDLE_VALUE;
  // A name that is taken (by a file a killed run left under a process number now reused)
  // gives way to the next one.
  for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    std::string temporary;
    try {
      temporary = NewTemporaryPath(directory);
    } catch (const std::bad_alloc&) {
      return FailWith(kDosNotEnoughMemory);
    }
    if (!WidePath(temporary.c_str(), &file.temporaryPath)) {
      return -1;
    }
    handle = CreateFileW(file.temporaryPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         attributes, nullptr);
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
  std::wstring temporaryPath = file.temporaryPath;
  int number = Register(handle, std::move(file));
  if (number < 0) {
    DeleteFileW(temporaryPath.c_str());
  }
  return number;
}

int platform::CommitReplacement(int handle, const char* targetPath) {
  auto found = openFiles.find(handle);
  if (found == openFiles.end() || !found->second.replacement) {
    return FailWith(kDosAccessDenied);
  }
  FileSlot file = std::move(found->second);
  openFiles.erase(found);

  DWORD error = 0;
  std::wstring target;
  if (!CloseHandle(file.handle)) {
    error = GetLastError();
  } else if (!WidePath(targetPath, &target)) {
    error = ERROR_INVALID_NAME;
  } else if (file.mode == platform::ReplaceMode::kAdd) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when anything holds the name.
    if (!MoveFileExW(file.temporaryPath.c_str(), target.c_str(), 0)) {
      error = GetLastError();
    }
  } else {
    // A target made read-only since the replacement began is refused here too.
    DWORD existing = GetFileAttributesW(target.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES && !IsReplaceable(existing)) {
      error = ERROR_ACCESS_DENIED;
    } else if (!MoveFileExW(file.temporaryPath.c_str(), target.c_str(),
                            MOVEFILE_REPLACE_EXISTING)) {
      error = GetLastError();
    }
  }
  if (error != 0) {
    DeleteFileW(file.temporaryPath.c_str());
    return Fail(error);
  }
  return 0;
}

void platform::AbandonReplacement(int handle) {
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

void* platform::AllocateMemory(std::size_t size) { return std::malloc(size); }

void platform::ReleaseMemory(void* block) { std::free(block); }
