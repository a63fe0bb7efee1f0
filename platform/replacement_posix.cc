// The replacements of files on POSIX: a copy begun as a temporary file beside its target
// (unnamed where the file system allows it), kept by handle until it is committed (its final
// bits, its flush, its step into place, its stamp read back, the flushes after the step) or
// abandoned, and every one left ended with its pair.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "platform/permission_rule.h"
#include "platform/services_posix.h"

namespace platform {

namespace {

// Closes a replacement that will not take its target's place and removes its file.
void Discard(const Replacement& replacement) {
  if (replacement.fd >= 0) {
    close(replacement.fd);
  }
  if (replacement.leaseHandleOwned) {
    close(replacement.leaseHandle);
  }
  if (replacement.replacedFile >= 0) {
    close(replacement.replacedFile);
  }
  if (!replacement.temporaryName.empty()) {
    unlinkat(replacement.directory, replacement.temporaryName.c_str(), 0);
  }
  close(replacement.directory);
}

// Makes a named temporary file in `directory`, owner-only. Returns a descriptor or -1.
int CreateNamedTemporary(int directory, std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = NewTemporaryName();
    int fd = openat(directory, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  return -1;
}

// The handle through which the stamp of the replacement file is read back once it is in
// place: opened through the file itself, never by a name that someone else could have
// changed. An unnamed file is only offered by local file systems, where closing a file
// commits nothing: it is opened again for reading, so that its writer can be closed before
// the step and a read lease taken on it (the descriptor that wrote it where it cannot be read
// by its owner). A named one may be on a FUSE file system whose driver acts when the file is
// closed: an O_PATH handle involves no driver, so the replacement's descriptor is closed, and
// the driver done with it, before the step into place. Returns a descriptor or -1.
int HandleOnCopy(const Replacement& replacement) {
  char procPath[64];
  std::snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", replacement.fd);
  if (replacement.temporaryName.empty()) {
    const int reader = open(procPath, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    return reader >= 0 ? reader : replacement.fd;
  }
  int fd = open(procPath, O_PATH | O_CLOEXEC);
  if (fd >= 0) {
    return fd;
  }
  // Without /proc: the temporary name, taken only while it is still the open file.
  fd = openat(replacement.directory, replacement.temporaryName.c_str(),
              O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat named;
  struct stat open;
  if (fd >= 0 && fstat(fd, &named) == 0 && fstat(replacement.fd, &open) == 0 &&
      named.st_dev == open.st_dev && named.st_ino == open.st_ino) {
    return fd;
  }
  if (fd >= 0) {
    close(fd);
  }
  return fcntl(replacement.fd, F_DUPFD_CLOEXEC, 3);
}

// BeginReplacement without its guard against a failed allocation.
int BeginReplacementOrThrow(const char* targetPath, int sourceHandle, ReplaceMode mode,
                            FileIdentity seenTarget) {
  Location location;
  int error = Locate(targetPath, &location);
  if (error != 0) {
    return Fail(error);
  }
  Replacement replacement;
  replacement.mode = mode;
  replacement.seenTarget = seenTarget;
  replacement.leaf = location.leaf;
  struct stat target;
  if (mode == ReplaceMode::kUpdate &&
      !StillTheSeenFile(location.fd, location.leaf, seenTarget, &target)) {
    // Only the file the scan saw is replaced, whoever runs the program: not one saved since,
    // not one made read-only, and not one that has gone.
    return Fail(errno);
  }
  struct stat source;
  if (fstat(sourceHandle, &source) != 0) {
    return Fail(errno);
  }
  if (mode == ReplaceMode::kUpdate) {
    replacement.device = target.st_dev;
    TakeUpdatePermissions(source, target, KeepsPermissionBits(sourceHandle, source.st_dev),
                          &replacement);
  } else {
    replacement.finalPermissions = AddedCopyBits(source.st_mode);
  }
  struct stat directory;
  if (fstat(location.fd, &directory) != 0) {
    return Fail(errno);
  }
  replacement.directoryDevice = directory.st_dev;
  replacement.directoryInode = directory.st_ino;
  if (mode == ReplaceMode::kAdd) {
    replacement.device = directory.st_dev;
  }
  DeviceFacts& facts = FactsOf(replacement.device);
  if (facts.unnamedFiles == Ability::kUnknown) {
    ProbeUnnamedFiles(location.fd, &facts);
  }
  // The replacement keeps the directory's handle until it is committed or discarded. A handle
  // that Locate opened for this call is taken over (the Location no longer closes it); a
  // root's, which stays the root's until EndConfinement, is duplicated.
  if (location.owned) {
    replacement.directory = location.fd;
    location.owned = false;
  } else {
    replacement.directory = fcntl(location.fd, F_DUPFD_CLOEXEC, 3);
    if (replacement.directory < 0) {
      return Fail(errno);
    }
  }
  int fd = -1;
#if defined(O_TMPFILE)
  // An unnamed file vanishes by itself if the run is stopped before it takes its place.
  if (facts.unnamedFiles == Ability::kYes) {
    // No one can reach an unnamed file, so an added one is made with its final bits at once
    // (the umask applies); an update's bits come after the bytes.
    const mode_t bits =
        mode == ReplaceMode::kAdd ? replacement.finalPermissions : S_IRUSR | S_IWUSR;
    fd = openat(replacement.directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, bits);
    if (fd >= 0) {
      replacement.permissionsSet = mode == ReplaceMode::kAdd;
    } else {
      error = errno;
      close(replacement.directory);
      return Fail(error);
    }
  }
#endif
  if (fd < 0) {
    try {
      fd = CreateNamedTemporary(replacement.directory, &replacement.temporaryName);
    } catch (const std::bad_alloc&) {
      close(replacement.directory);  // no file was made: its name comes first
      throw;
    }
    if (fd < 0) {
      error = errno;
      close(replacement.directory);
      return Fail(error);
    }
    if (mode == ReplaceMode::kAdd) {
      // A named file is made owner-only and widened once it is finished, so the umask is
      // applied here.
      const mode_t mask = umask(0);
      umask(mask);
      replacement.finalPermissions &= ~mask;
    }
  }
  replacement.fd = fd;
  try {
    services.replacements.byHandle[fd] = replacement;
  } catch (const std::bad_alloc&) {
    Discard(replacement);
    throw;
  }
  return fd;
}

// Puts the finished replacement in place of its target. `copy` is a handle on the file that
// stays open after the step. Returns 0 with the replacement's descriptor closed, or a POSIX
// error code with the target as it was.
int PutInPlace(Replacement* replacement, DeviceFacts* facts, int copy) {
  const int directory = replacement->directory;
  const char* leaf = replacement->leaf.c_str();
  int error = SetFinalPermissions(*replacement);
  if (error != 0) {
    return error;
  }
  // On the kernel's FAT the copy takes its place under the earliest stamp; its own follows
  // once the step is on the device (CommitReplacement).
  if (replacement->onKernelFat && replacement->stampSet &&
      GiveEarliestStamp(replacement->fd) != 0) {
    return errno;
  }
  // The copy is on the device, bytes, stamp, bits and owner, before its name is.
  error = FlushFile(replacement->fd, os::FlushPoint::kCopy);
  if (error != 0) {
    return error;
  }
  // A named file is closed before it takes its place, so that a write that fails only at the
  // close (a full network share) keeps the copy out of it. An unnamed one is the `copy` itself.
  int fd = replacement->fd;
  replacement->fd = -1;
  if (fd >= 0 && fd != copy && close(fd) != 0) {
    return errno;
  }
  LeaseCopy(copy, replacement);
  if (replacement->temporaryName.empty()) {
    if (replacement->mode == ReplaceMode::kAdd) {
      return LinkUnnamed(copy, directory, leaf, facts) == 0 ? 0 : errno;
    }
    // An update takes a temporary name first.
    for (;;) {
      std::string name = NewTemporaryName();
      if (LinkUnnamed(copy, directory, name.c_str(), facts) == 0) {
        replacement->temporaryName = name;
        break;
      }
      if (errno != EEXIST) {
        return errno;
      }
    }
  }
  if (replacement->mode == ReplaceMode::kAdd) {
    const char* temporary = replacement->temporaryName.c_str();
    bool left = false;
    if (RenameNoReplace(directory, temporary, leaf, &left) != 0) {
      if (errno != EBUSY) {
        return errno;
      }
      // A server that refuses to rename a file open anywhere (Samba through smbnetfs), while
      // the program holds the copy open for its lease: the lease is given up (its stamp is then
      // set again only where its size shows no write, as where no lease can be had), and the
      // name looked at once more, right before the rename.
      ReleaseCopyLease(replacement);
      if (RenameNoReplace(directory, temporary, leaf, &left) != 0) {
        return errno;
      }
    }
    if (!left) {
      replacement->temporaryName.clear();
    }
    return 0;
  }
  error = ReplaceTarget(replacement, copy);
  if (error == 0) {
    replacement->temporaryName.clear();
  }
  return error;
}

// CommitReplacement without its guard against a failed allocation.
int CommitReplacementOrThrow(int handle, const char* targetPath) {
  auto found = services.replacements.byHandle.find(handle);
  if (found == services.replacements.byHandle.end()) {
    return FailWith(kDosAccessDenied);
  }
  Replacement replacement = found->second;
  services.replacements.byHandle.erase(found);
  // The directory at the target path must still be the one the replacement was begun in:
  // one moved away meanwhile takes nothing with it.
  Location location;
  int error = 0;
  try {
    error = Locate(targetPath, &location);
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  struct stat directory;
  if (error == 0 && fstat(location.fd, &directory) != 0) {
    error = errno;
  }
  if (error == 0 &&
      (directory.st_dev != replacement.directoryDevice ||
       directory.st_ino != replacement.directoryInode || location.leaf != replacement.leaf)) {
    error = ENOENT;
  }
  const int copy = error == 0 ? HandleOnCopy(replacement) : -1;
  if (error == 0 && copy < 0) {
    error = errno;
  }
  if (error == 0) {
    RecordChange(replacement.directory);
    replacement.onKernelFat = OnKernelFat(replacement.directory);
    try {
      error = PutInPlace(&replacement, &FactsOf(replacement.device), copy);
    } catch (const std::bad_alloc&) {
      error = ENOMEM;
    }
  }
  if (error != 0) {
    if (copy >= 0 && copy != replacement.fd) {
      close(copy);  // not yet handed over by PutInPlace, or a handle of its own
    }
    Discard(replacement);
    return Fail(error);
  }
  if (services.hooks.afterStepIntoPlace != nullptr) {
    services.hooks.afterStepIntoPlace();
  }
  // Where the step may reach the device before the file's own record, the file and then its
  // directory are flushed now, before the next file begins. The file is flushed while it still
  // has the name it was opened by: a FUSE driver that works by path cannot open it without.
  const bool flushStep = replacement.onKernelFat || StepMayPrecedeTheFile(replacement.directory);
  const int flushable = flushStep ? HandleToFlush(copy) : -1;
  int flushError = flushStep && flushable < 0 ? errno : 0;
  if (replacement.onKernelFat && flushError == 0) {
    // On the kernel's FAT a rename changes two entries, perhaps in two blocks of the directory:
    // the new one, which gets the file's clusters only when the file is written back, and the
    // temporary one, removed. No journal orders them, so a power cut while they are written may
    // keep either without the other, and a repair then cuts short one of two entries that name
    // the same clusters, perhaps the new one. So they are written while the copy carries the
    // earliest stamp, which makes such a file older than its source, to be replaced by the next
    // run: a flush of the whole file system writes the file into its entry and then every block
    // of the directory, and the file's flush puts them on the device. Only then does the copy
    // get its own stamp, a change of its entry alone.
    flushError = FlushFileSystem(flushable, os::FlushPoint::kCopyAfterStep);
    if (flushError == 0) {
      flushError = FlushFile(flushable, os::FlushPoint::kCopyAfterStep);
    }
  }
  // Whether the stamp survived the step into place is read back for every file, through the
  // file's own handle: what a file system did with one file says nothing of the next. A copy
  // whose step could not be flushed keeps its earliest stamp on the kernel's FAT.
  int result = 0;
  if (flushError == 0 && replacement.stampSet &&
      !KeepStamp(copy, replacement.stampTime, replacement)) {
    result = 1;
  }
  ReleaseCopyLease(&replacement);
  if (flushStep && flushError == 0) {
    flushError = FlushFile(flushable, replacement.onKernelFat ? os::FlushPoint::kStampAfterStep
                                                              : os::FlushPoint::kCopyAfterStep);
  }
  if (!replacement.temporaryName.empty()) {
    // The second name of a file put in place by a hard link.
    unlinkat(replacement.directory, replacement.temporaryName.c_str(), 0);
  }
  if (flushStep && flushError == 0) {
    flushError = FlushDirectoryAt(replacement.directory, ".", flushable,
                                  os::FlushPoint::kDirectoryAfterStep);
  }
  if (flushable >= 0 && flushable != copy) {
    close(flushable);
  }
  if (replacement.replacedFile >= 0) {
    // The copy's entry is on the device: the replaced file's clusters may be freed.
    close(replacement.replacedFile);
  }
  if (flushError != 0) {
    result = Fail(flushError);
  }
  close(copy);
  close(replacement.directory);
  return result;
}

}  // namespace

int BeginReplacement(const char* targetPath, int sourceHandle, ReplaceMode mode,
                     FileIdentity seenTarget) {
  try {
    return BeginReplacementOrThrow(targetPath, sourceHandle, mode, seenTarget);
  } catch (const std::bad_alloc&) {
    return FailWith(kDosNotEnoughMemory);
  }
}

int CommitReplacement(int handle, const char* targetPath) {
  try {
    return CommitReplacementOrThrow(handle, targetPath);
  } catch (const std::bad_alloc&) {
    return FailWith(kDosNotEnoughMemory);
  }
}

void AbandonReplacement(int handle) {
  auto found = services.replacements.byHandle.find(handle);
  if (found == services.replacements.byHandle.end()) {
    close(handle);
    return;
  }
  Discard(found->second);
  services.replacements.byHandle.erase(found);
}

// Discards every replacement that was begun and neither committed nor abandoned.
void EndReplacements() {
  for (const auto& entry : services.replacements.byHandle) {
    Discard(entry.second);
  }
  services.replacements.byHandle.clear();
}

namespace os {

void SetAfterStepIntoPlace(void (*hook)()) { services.hooks.afterStepIntoPlace = hook; }

}  // namespace os

}  // namespace platform
