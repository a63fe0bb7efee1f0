// The stamps and identities of files on Windows: file times and seconds, the identity of a file
// from what its directory entry and its open handle both tell, the key of an open file (its
// volume and file ID), whether an entry is still the file seen, a handle's stamp read and set,
// and a copy's stamp set again where the file system lost it in the step into place.
#include <cstdint>
#include <cstring>

#include "platform/services_windows.h"
#include "platform/stamp.h"

namespace platform {

namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochInFileTime = 116444736000000000ULL;

constexpr std::uint64_t kFileTimePerSecond = 10000000ULL;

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

// The attribute bits an identity covers: those that a user or a program sets on purpose. Read-only
// is among them, so a target made read-only since it was seen is another file.
constexpr DWORD kIdentityAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;

}  // namespace

std::uint64_t FileTimeTicks(const FILETIME& time) {
  return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

std::int64_t SecondsFromTicks(std::uint64_t ticks) {
  return static_cast<std::int64_t>(ticks / kFileTimePerSecond) -
         static_cast<std::int64_t>(kUnixEpochInFileTime / kFileTimePerSecond);
}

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

bool KeyOf(HANDLE handle, DirectoryKey* key) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) {
    return false;
  }
  key->volume = information.dwVolumeSerialNumber;
  key->fileIndex = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
  // The 128-bit form is there from Windows 8 on; where it is not, the 64-bit form serves.
  FILE_ID_INFO id;
  key->extended = GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof(id)) != 0;
  if (key->extended) {
    key->extendedVolume = id.VolumeSerialNumber;
    std::memcpy(&key->fileIdLow, id.FileId.Identifier, sizeof(key->fileIdLow));
    std::memcpy(&key->fileIdHigh, id.FileId.Identifier + sizeof(key->fileIdLow),
                sizeof(key->fileIdHigh));
  }
  return true;
}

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

}  // namespace platform
