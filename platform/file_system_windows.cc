// The file-system services on Windows, their entry: the translation of errors, the start of the
// process (binary output, the console's code page, UTF-8 arguments), the open files by handle
// number, the opening, reading, writing and closing of files, the making of a directory, this
// process and its host; and the one record of the services' state. What every system shares is
// in file_system_shared.cc; each other job of this system's has a file of its own, which
// services_windows.h lists: below the roots of a pair the services work on the native calls of
// ntdll relative to held directory handles (resolve_windows.cc), and names are converted
// between UTF-8 and UTF-16 by utf8_windows.cc alone.
// The services' header first: it includes windows.h, on which these three rest.
#include "platform/services_windows.h"
// clang-format off
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
// clang-format on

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

namespace {

void RestoreOutputCodePage() {
  if (services.originalOutputCodePage != 0) {
    SetConsoleOutputCP(services.originalOutputCodePage);
  }
}

}  // namespace

namespace os {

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
  try {
    arguments.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      AppendUtf8(wide[i], std::wcslen(wide[i]), &arguments[i]);
    }
    for (std::string& argument : arguments) {
      pointers.push_back(&argument[0]);
    }
    pointers.push_back(nullptr);
  } catch (const std::bad_alloc&) {
    // Without the memory for them, the arguments stay as the C runtime gave them.
    LocalFree(wide);
    return;
  }
  LocalFree(wide);
  *argc = count;
  *argv = pointers.data();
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
  try {
    if (!WidePath(path, &wide)) {
      return -1;
    }
  } catch (const std::bad_alloc&) {
    return FailWith(kDosNotEnoughMemory);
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

int FlushChanges() { return 0; }

}  // namespace platform
