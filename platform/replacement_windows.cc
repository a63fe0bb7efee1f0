// The replacements of files on Windows: a copy begun as a temporary file that nobody else can
// open, beside its target in the directory held for it; committed (the last look at an
// update's target, the flush, the rename into place through the copy's own handle, its stamp
// set again where it was lost, the flush in place) or abandoned, removed through its handle.
#include <new>
#include <string>
#include <utility>

#include "platform/services_windows.h"
#include "platform/utf8_windows.h"

namespace platform {

namespace {

// Attributes that an updated file keeps from the file it replaces. Read-only is not among
// them: such a target is never replaced.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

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
