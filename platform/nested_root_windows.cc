// Whether one directory lies inside another, told by volume serial number and file ID from the
// inner directory's final path (after every reparse point) up through its parents.
#include <windows.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/file_system_os.h"
#include "platform/utf8_windows.h"

namespace {

struct Identity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;

  bool operator==(const Identity& other) const {
    return volume == other.volume && indexHigh == other.indexHigh && indexLow == other.indexLow;
  }
};

// A directory opened to be looked at, through any reparse points on the way to it.
HANDLE OpenDirectory(const std::wstring& path) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool IdentityOf(HANDLE handle, Identity* identity) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return false;
  }
  identity->volume = information.dwVolumeSerialNumber;
  identity->indexHigh = information.nFileIndexHigh;
  identity->indexLow = information.nFileIndexLow;
  return true;
}

// The identity of the directory at `path`; false when it cannot be opened.
bool IdentityAt(const std::wstring& path, Identity* identity) {
  HANDLE handle = OpenDirectory(path);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  bool known = IdentityOf(handle, identity);
  CloseHandle(handle);
  return known;
}

// The full path of an open directory after every reparse point, such as \\?\C:\a\b.
bool FinalPath(HANDLE handle, std::wstring* path) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD length = GetFinalPathNameByHandleW(handle, &buffer[0], static_cast<DWORD>(buffer.size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      return false;
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      while (!buffer.empty() && buffer.back() == L'\\') {
        buffer.pop_back();
      }
      *path = buffer;
      return true;
    }
    buffer.assign(length + 1, L'\0');
  }
  return false;
}

int Nested(const char* outerRoot, const char* innerRoot, char* relative, std::size_t capacity) {
  std::wstring outerPath;
  std::wstring innerPath;
  // The services' own conversion, so that every name they hand out, a lone surrogate too,
  // reaches the same directory here.
  if (!platform::WideFromUtf8(outerRoot, &outerPath) ||
      !platform::WideFromUtf8(innerRoot, &innerPath)) {
    return -1;
  }
  // The outer root stays open throughout, so that its identity stays its own.
  HANDLE outerHandle = OpenDirectory(outerPath);
  if (outerHandle == INVALID_HANDLE_VALUE) {
    return -1;
  }
  int result = -1;
  Identity outer;
  HANDLE innerHandle = OpenDirectory(innerPath);
  if (innerHandle != INVALID_HANDLE_VALUE) {
    Identity inner;
    std::wstring finalPath;
    if (IdentityOf(outerHandle, &outer) && IdentityOf(innerHandle, &inner) &&
        FinalPath(innerHandle, &finalPath)) {
      if (inner == outer) {
        result = 2;
      } else {
        result = 0;
        // Up through the parents: each one's path is the final path cut at a separator.
        for (std::size_t cut = finalPath.rfind(L'\\'); cut != std::wstring::npos && cut > 0;
             cut = finalPath.rfind(L'\\', cut - 1)) {
          std::wstring parent = finalPath.substr(0, cut);
          if (parent.size() < 4 || parent.back() == L'?') {
            break;  // "\\?" and shorter are no directory
          }
          // A drive alone needs its separator to name its root.
          if (parent.back() == L':') {
            parent += L'\\';
          }
          Identity above;
          if (!IdentityAt(parent, &above)) {
            continue;  // a parent that cannot be opened is not the outer root, which is open
          }
          if (above == outer) {
            std::string text;
            const std::wstring below = finalPath.substr(cut + 1);
            platform::AppendUtf8(below.c_str(), below.size(), &text);
            if (text.size() + 1 > capacity) {
              result = -1;
            } else {
              std::memcpy(relative, text.c_str(), text.size() + 1);
              result = 1;
            }
            break;
          }
        }
      }
    }
    CloseHandle(innerHandle);
  }
  CloseHandle(outerHandle);
  return result;
}

}  // namespace

int platform::os::NestedRoot(const char* outerRoot, const char* innerRoot, char* relative,
                             std::size_t capacity) {
  return Nested(outerRoot, innerRoot, relative, capacity);
}

// Windows matches names ignoring case (a directory marked case-sensitive is rare and not
// told apart), so a name that differs only in case is taken for the same directory.
bool platform::NamesIgnoreCaseAlong(const char* /*outerRoot*/, const char* /*relative*/) {
  return true;
}
