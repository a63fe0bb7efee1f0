// The Windows services' one way to a path. Below the roots of a pair no junction, symbolic
// link or mount point is followed: each root is opened once, by its path, as a directory
// handle; every path below it is then resolved one component at a time, each opened as itself
// relative to the handle of its parent, so no path is handed to the system below a root. Every
// directory on the way to an entry is held open without delete sharing while the services work
// in it, so that it can be neither renamed nor removed and replaced meanwhile; and, as a second
// line, every file opened below a root must sit, by its final path, in the directory so held.
// Outside the roots a path is used as it is given.
#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "platform/services_windows.h"
#include "platform/utf8_windows.h"

namespace platform {

namespace {

// Paths up to this many UTF-16 units go to the system as they are; longer ones would pass the
// classic limit of the Win32 calls (MAX_PATH, less room for an 8.3 name in a new directory).
constexpr std::size_t kPlainPathLimit = MAX_PATH - 12;

// Where an open file is after every reparse point on the way to it: its volume's serial
// number, a colon, and its final path within the volume without a trailing separator. Empty
// when it cannot be had. May throw std::bad_alloc.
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
// `directory`, and not one that a reparse point on the way has led elsewhere. May throw
// std::bad_alloc.
bool IsEntryOf(HANDLE handle, const std::wstring& directory) {
  std::wstring path = FinalPathOf(handle);
  std::size_t separator = path.rfind(L'\\');
  return !path.empty() && separator == directory.size() && IsAtOrBelow(path, directory);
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
  try {
    root->pinnedFinal = FinalPathOf(root->pins.empty() ? root->handle : root->pins.back());
  } catch (const std::bad_alloc&) {
    // The chain is not known to be where it was to lead: none of it is held on.
    Unpin(root, 0);
    root->pinnedFinal.clear();
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (root->pinnedFinal.empty() || !IsAtOrBelow(root->pinnedFinal, root->finalPath)) {
    Unpin(root, 0);
    root->pinnedFinal.clear();
    return ERROR_PATH_NOT_FOUND;
  }
  return 0;
}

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

}  // namespace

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

// True when the open handle is a directory on disk.
bool IsOpenDirectory(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information;
  return GetFileInformationByHandle(handle, &information) &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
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
  try {
    if (location.directoryFinal.empty() || IsEntryOf(handle, location.directoryFinal)) {
      return true;
    }
  } catch (const std::bad_alloc&) {
    FailWith(kDosNotEnoughMemory);
    return false;
  }
  FailWith(kDosPathNotFound);
  return false;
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
    try {
      root.handle = OpenDirectoryByPath(root.path, &root.openError);
      if (root.handle != INVALID_HANDLE_VALUE) {
        root.finalPath = FinalPathOf(root.handle);
        // A root that could not be known again in a listing is not to be reached either: a
        // path to it from inside a tree would copy that tree into itself.
        if (root.finalPath.empty() || !KeyOf(root.handle, &root.key)) {
          root.openError = root.finalPath.empty() ? ERROR_PATH_NOT_FOUND : GetLastError();
          if (root.openError == 0) {
            root.openError = ERROR_GEN_FAILURE;
          }
          CloseHandle(root.handle);
          root.handle = INVALID_HANDLE_VALUE;
        }
      }
    } catch (const std::bad_alloc&) {
      // A root whose final path is not known is not to be reached: every call on it fails.
      if (root.handle != INVALID_HANDLE_VALUE) {
        CloseHandle(root.handle);
        root.handle = INVALID_HANDLE_VALUE;
      }
      root.openError = ERROR_NOT_ENOUGH_MEMORY;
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

}  // namespace platform
