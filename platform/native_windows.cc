// The native calls of ntdll that the Windows services make below the roots of a pair, found
// once: an entry opened or made relative to the handle of its directory, a file renamed into
// a directory or marked for removal through its own handle (with the newer form of each call
// first, and the older one where a volume has shown it refuses the newer), and what an open
// file is (its attributes and reparse tag; whether two handles are one file).
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/services_windows.h"

namespace platform {

namespace {

template <typename Call>
void Find(HMODULE module, const char* name, Call* call) {
  // The cast from the generic procedure type is how an export is reached by its signature.
  *call = reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// What is known of the volume of the open file, or null when its volume cannot be told or
// there is no memory to note it: every form is then tried.
VolumeAbilities* AbilitiesOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) {
    return nullptr;
  }
  try {
    return &services.abilitiesByVolume[information.dwVolumeSerialNumber];
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

// True when a file system or a system refuses an information class or its flags as such, not
// the call on this file: the older form is then used instead.
bool IsRefusedForm(NtStatus status) {
  return status == kStatusNotImplemented || status == kStatusInvalidInfoClass ||
         status == kStatusInvalidParameter || status == kStatusNotSupported;
}

const NativeCalls& Native() {
  static const NativeCalls calls = [] {
    NativeCalls found;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll != nullptr) {
      Find(ntdll, "NtCreateFile", &found.createFile);
      Find(ntdll, "NtQueryDirectoryFile", &found.queryDirectoryFile);
      Find(ntdll, "NtQueryInformationFile", &found.queryInformationFile);
      Find(ntdll, "NtSetInformationFile", &found.setInformationFile);
      Find(ntdll, "RtlNtStatusToDosError", &found.statusToDosError);
    }
    return found;
  }();
  return calls;
}

// The Win32 error code that stands for a status code.
DWORD ErrorOfStatus(NtStatus status) {
  const NativeCalls& native = Native();
  return native.statusToDosError != nullptr ? native.statusToDosError(status) : ERROR_GEN_FAILURE;
}

// Opens or creates the entry `name` (one component) of the directory open as `directory`,
// without regard to case as the Win32 calls do. Returns the status; the handle goes to
// `*handle` on success.
NtStatus OpenRelative(HANDLE directory, const std::wstring& name, ACCESS_MASK access, ULONG share,
                      ULONG disposition, ULONG options, ULONG attributes, HANDLE* handle) {
  const NativeCalls& native = Native();
  if (!native.Complete()) {
    return kStatusNotImplemented;
  }
  if (name.size() > 0x7FFF) {
    return kStatusInvalidParameter;
  }
  NtUnicodeString objectName;
  objectName.length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  objectName.maximumLength = objectName.length;
  objectName.buffer = const_cast<PWSTR>(name.c_str());
  NtObjectAttributes object = {};
  object.length = sizeof(object);
  object.rootDirectory = directory;
  object.objectName = &objectName;
  object.attributes = kObjCaseInsensitive;
  NtIoStatusBlock io = {};
  *handle = INVALID_HANDLE_VALUE;
  NtStatus status =
      native.createFile(handle, access | SYNCHRONIZE, &object, &io, nullptr, attributes, share,
                        disposition, options | kNtSynchronousIo, nullptr, 0);
  if (!IsSuccess(status)) {
    *handle = INVALID_HANDLE_VALUE;
  }
  return status;
}

// True when the two open handles are one file: same volume, same file ID.
bool IsSameFile(HANDLE first, HANDLE second) {
  BY_HANDLE_FILE_INFORMATION one;
  BY_HANDLE_FILE_INFORMATION other;
  return GetFileInformationByHandle(first, &one) && GetFileInformationByHandle(second, &other) &&
         one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
         one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

// Marks the file open as `handle` (with delete access) to be removed when it is closed.
// Returns false when the system refuses.
bool MarkForRemoval(HANDLE handle) {
  const NativeCalls& native = Native();
  if (!native.Complete()) {
    return false;
  }
  VolumeAbilities* abilities = AbilitiesOf(handle);
  NtIoStatusBlock io = {};
  if (abilities == nullptr || !abilities->dispositionExRefused) {
    // The name goes at once, even while others still have the file open.
    ULONG flags = kDispositionDelete | kDispositionPosixSemantics;
    NtStatus status = native.setInformationFile(handle, &io, &flags, sizeof(flags),
                                                kFileDispositionInformationEx);
    if (IsSuccess(status)) {
      return true;
    }
    if (!IsRefusedForm(status)) {
      return false;
    }
    if (abilities != nullptr) {
      abilities->dispositionExRefused = true;
    }
  }
  BOOLEAN remove = TRUE;
  return IsSuccess(
      native.setInformationFile(handle, &io, &remove, sizeof(remove), kFileDispositionInformation));
}

// Renames the file open as `handle` (with delete access) to `name` in the directory open as
// `directory`, replacing an ordinary file there when `replace`, never anything otherwise.
// Returns the status.
NtStatus RenameInto(HANDLE handle, HANDLE directory, const std::wstring& name, bool replace) {
  const NativeCalls& native = Native();
  if (!native.Complete()) {
    return kStatusNotImplemented;
  }
  const std::size_t nameBytes = name.size() * sizeof(wchar_t);
  // The systems take no less than the whole record, even for a name of one character.
  const std::size_t size =
      std::max(sizeof(NtRenameInformation), offsetof(NtRenameInformation, fileName) + nameBytes);
  std::vector<ULONGLONG> storage;
  try {
    storage.assign(size / sizeof(ULONGLONG) + 1, 0);
  } catch (const std::bad_alloc&) {
    return static_cast<NtStatus>(0xC0000017);  // STATUS_NO_MEMORY
  }
  auto* rename = reinterpret_cast<NtRenameInformation*>(storage.data());
  rename->rootDirectory = directory;
  rename->fileNameLength = static_cast<ULONG>(nameBytes);
  std::memcpy(rename->fileName, name.data(), nameBytes);
  VolumeAbilities* abilities = AbilitiesOf(directory);
  NtIoStatusBlock io = {};
  if (abilities == nullptr || !abilities->renameExRefused) {
    // With POSIX semantics a target that others have open (with delete sharing) is replaced
    // too, as a rename replaces it on POSIX.
    rename->flags = replace ? kRenameReplaceIfExists | kRenamePosixSemantics : 0;
    NtStatus status = native.setInformationFile(handle, &io, rename, static_cast<ULONG>(size),
                                                kFileRenameInformationEx);
    if (!IsRefusedForm(status)) {
      return status;
    }
    if (abilities != nullptr) {
      abilities->renameExRefused = true;
    }
  }
  rename->flags = 0;
  rename->replaceIfExists = replace ? TRUE : FALSE;
  return native.setInformationFile(handle, &io, rename, static_cast<ULONG>(size),
                                   kFileRenameInformation);
}

// The attributes of the open file and, for a reparse point, its tag (0 where the system does
// not tell it).
bool AttributesAndTag(HANDLE handle, DWORD* attributes, ULONG* tag) {
  NtAttributeTagInformation information = {};
  NtIoStatusBlock io = {};
  const NativeCalls& native = Native();
  if (native.Complete() &&
      IsSuccess(native.queryInformationFile(handle, &io, &information, sizeof(information),
                                            kFileAttributeTagInformation))) {
    *attributes = information.fileAttributes;
    *tag = (information.fileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? information.reparseTag
                                                                            : 0;
    return true;
  }
  BY_HANDLE_FILE_INFORMATION basic;
  if (!GetFileInformationByHandle(handle, &basic)) {
    return false;
  }
  *attributes = basic.dwFileAttributes;
  *tag = 0;
  return true;
}

}  // namespace platform
