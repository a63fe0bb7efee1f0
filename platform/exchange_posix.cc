// The step of a finished copy into place on POSIX: the rename that replaces nothing for an
// added file, and for an update the last look at its target under a read lease, the exchange
// of the two names, the look at what came out, the swap back where a save came in, and the
// name of its own that a swapped-out save keeps where the swap back fails.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/services_posix.h"

#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace platform {

namespace {

// Renames `from` to `to` within `directory` with the flags of renameat2. Asked for every file:
// where the flags are refused, the weaker way that follows is taken for that file alone.
// Returns 0; 1 where the flags are not offered (then nothing was done); -1 with errno set.
int RenameWithFlags(int directory, const char* from, const char* to, unsigned flags) {
#if defined(__linux__) && defined(SYS_renameat2)
  constexpr unsigned kRenameNoReplace = 1;
  if (Injected(flags == kRenameNoReplace ? os::SystemCall::kRenameNoReplace
                                         : os::SystemCall::kExchange) == 0 &&
      syscall(SYS_renameat2, directory, from, directory, to, flags) == 0) {
    return 0;
  }
  return errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ? 1 : -1;
#else
  (void)directory;
  (void)from;
  (void)to;
  (void)flags;
  return 1;
#endif
}

// Swaps the entries `from` and `to` of `directory`. Returns 0; 1 where the file system does
// not offer it (then nothing was done); -1 with errno set.
int Exchange(int directory, const char* from, const char* to) {
  constexpr unsigned kRenameExchange = 2;
  return RenameWithFlags(directory, from, to, kRenameExchange);
}

// Ignores the signal that the kernel sends the holder of a lease when another process opens
// the file: the program looks at the lease itself instead. Its default would end the process.
void IgnoreLeaseBreakSignal() {
  static bool done = false;
  if (done) {
    return;
  }
  struct sigaction action;
  if (sigaction(SIGIO, nullptr, &action) == 0 && action.sa_handler == SIG_DFL) {
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGIO, &action, nullptr);
  }
  done = true;
}

// The target of an update, open for its last look and for the lease held across the step
// into place. Invariant: `fd` is closed by the destructor, which ends the lease.
struct HeldTarget {
  int fd = -1;
  bool pathOnly = false;  // opened with O_PATH, which takes no lease
  bool leased = false;
  bool inodesPersist = true;
  struct stat status;

  HeldTarget() = default;
  HeldTarget(const HeldTarget&) = delete;
  HeldTarget& operator=(const HeldTarget&) = delete;
  ~HeldTarget() { Release(); }

  // Closes the handle, which ends the lease.
  void Release() {
    if (fd >= 0) {
      close(fd);
    }
    fd = -1;
    leased = false;
  }
};

// The last look at an update's target: it must still be the file the scan saw, and no one
// else may have it open for writing (readers, a running program, a shared lock or a read-only
// map do not matter: the file they hold stays as it is). Where the file system granted a
// lease on the copy (LeaseCopy), a read lease is taken on the target, which is refused while
// anyone has it open for writing and breaks when anyone opens it for writing or cuts it short
// from now on, who then waits, and is seen (HeldTargetUnchanged). Without the right to a lease
// (an ordinary user updating another's file), on a file its owner cannot read, or where the
// file system grants none, the look alone is made. Returns 0 or a POSIX error code.
int HoldTarget(const Replacement& replacement, HeldTarget* held) {
  const char* leaf = replacement.leaf.c_str();
  held->fd = openat(replacement.directory, leaf,
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (held->fd < 0 && errno == EACCES) {
    held->fd = openat(replacement.directory, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    held->pathOnly = held->fd >= 0;
  }
  if (held->fd < 0) {
    // A lease of someone else's on it, or a FIFO or device put there: not the file seen.
    return errno == EWOULDBLOCK || errno == ENXIO ? EACCES : errno;
  }
  if (LookPastCache(held->fd, "", &held->status) != 0) {
    return errno;
  }
  if (!IsTheSeenFile(held->status, held->fd, nullptr, replacement.seenTarget)) {
    return errno;
  }
  held->inodesPersist = InodesPersist(held->status, held->fd, nullptr);
  if (replacement.copyLeased && !held->pathOnly) {
    IgnoreLeaseBreakSignal();
    if (fcntl(held->fd, F_SETLEASE, F_RDLCK) == 0) {
      held->leased = true;
    } else if (errno == EAGAIN || errno == EBUSY) {
      return EBUSY;  // open for writing elsewhere: an in-place write may be under way
    } else if (errno != EACCES && errno != EPERM) {
      return errno;
    }
  }
  // What was looked at through the handle is still at the path.
  struct stat named;
  if (LookPastCache(replacement.directory, leaf, &named) != 0) {
    return errno;
  }
  if (!IsTheSeenFile(named, replacement.directory, leaf, replacement.seenTarget) ||
      (held->inodesPersist &&
       (named.st_dev != held->status.st_dev || named.st_ino != held->status.st_ino))) {
    return EACCES;
  }
  return 0;
}

// True while no one has opened the held target for writing since its lease was taken, and
// nothing was written to it since the last look.
bool HeldTargetUnchanged(const HeldTarget& held) {
  if (held.leased && fcntl(held.fd, F_GETLEASE) != F_RDLCK) {
    return false;
  }
  // Its change time moves with the step into place, so size and modification time tell.
  struct stat now;
  return LookPastCache(held.fd, "", &now) == 0 && now.st_size == held.status.st_size &&
         now.st_mtim.tv_sec == held.status.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == held.status.st_mtim.tv_nsec;
}

// The swap back failed: someone renamed or removed one of the two names in between, and what
// was swapped out, which may hold a save, still has the temporary name. A temporary name is
// removed by a later scan once this run has ended, so the file is given a name of its own: the
// target's name where it is free again, else the target's name with ".tandrel-saved-", this
// process's id and a counter after it, which no scan removes; where that name cannot be made
// (too long, or refused for any other reason), the same with the target's name cut shorter,
// down to none of it. The names are made in a buffer of the longest name, with no memory
// asked for. Nothing is ever replaced.
void KeepSwappedOut(int directory, const char* temporary, const char* leaf) {
  auto moveTo = [&](const char* name) {
    bool fromLeft = false;
    if (RenameNoReplace(directory, temporary, name, &fromLeft) != 0) {
      return false;
    }
    if (fromLeft) {
      unlinkat(directory, temporary, 0);
    }
    return true;
  };
  if (moveTo(leaf)) {
    return;
  }
  const unsigned long processId = os::ProcessId();
  std::size_t kept = std::strlen(leaf);
  for (;;) {
    for (unsigned counter = 1; counter <= 100; ++counter) {
      char name[NAME_MAX + 1];
      const int length = std::snprintf(name, sizeof(name), "%.*s.tandrel-saved-%lu-%u",
                                       static_cast<int>(kept), leaf, processId, counter);
      if (length < 0 || static_cast<std::size_t>(length) >= sizeof(name)) {
        break;
      }
      if (moveTo(name)) {
        return;
      }
      if (errno != EEXIST) {
        break;
      }
    }
    if (kept == 0) {
      return;  // no name can be made here at all: the file keeps its temporary name
    }
    // Half as long, and never more than leaves room for what follows, cut where no UTF-8
    // character is split.
    kept = kept > 32 ? std::min<std::size_t>(kept / 2, NAME_MAX - 40) : 0;
    while (kept > 0 && (static_cast<unsigned char>(leaf[kept]) & 0xC0) == 0x80) {
      --kept;
    }
  }
}

// Holds back the signals that end a run from elsewhere (SIGINT, SIGTERM, SIGHUP and SIGQUIT)
// while it lives, and lets any that came meanwhile act as it ends: between an exchange and
// the look at what came out, or the swap back, the file that may hold a user's save has the
// temporary name, which a later scan removes once this run has ended.
struct EndingSignalsHeld {
  sigset_t previous;
  bool held = false;

  EndingSignalsHeld() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      sigaddset(&ending, signal);
    }
    held = sigprocmask(SIG_BLOCK, &ending, &previous) == 0;
  }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
  ~EndingSignalsHeld() {
    if (held) {
      sigprocmask(SIG_SETMASK, &previous, nullptr);
    }
  }
};

}  // namespace

// Moves `from` to `to` within `directory` unless something exists at `to`. Where this is done
// with a hard link, `from` is left for the caller to remove (`fromLeft`): a FUSE driver that
// works by path loses a handle opened through a name once that name is removed. Returns 0 or
// -1 with errno set.
int RenameNoReplace(int directory, const char* from, const char* to, bool* fromLeft) {
  *fromLeft = false;
  constexpr unsigned kRenameNoReplace = 1;
  const int renamed = RenameWithFlags(directory, from, to, kRenameNoReplace);
  if (renamed <= 0) {
    return renamed;
  }
  // Without an exclusive rename a hard link fails as well when the name is taken.
  if (Injected(os::SystemCall::kLink) == 0 && linkat(directory, from, directory, to, 0) == 0) {
    *fromLeft = true;  // for the caller to remove
    return 0;
  }
  // A name that is taken, or gone, is the answer; any other refusal is the file system's
  // (FAT has no hard links, an rclone mount answers EIO, a network share EPERM or EXDEV).
  if (errno == EEXIST || errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) {
    return -1;
  }
  // Neither is offered: look first, past the attribute cache, then rename.
  struct stat status;
  if (LookPastCache(directory, to, &status) == 0 || errno != ENOENT) {
    errno = EEXIST;
    return -1;
  }
  if (Injected(os::SystemCall::kRenameAfterLook) != 0) {
    return -1;
  }
  return renameat(directory, from, directory, to);
}

// Takes a read lease on the finished copy `copy` (a handle on it) before it takes its place,
// so that whoever opens it for writing from then on waits until its stamp has been read back
// (KeepStamp), and is seen: the lease is breaking. Its writer is closed by now, so the copy is
// open for writing nowhere, and a lease refused on it is the file system's answer (a network
// file system may refuse one for reasons of its server's, which on the target would read as
// someone else writing to it): the target of an update is leased only where the copy was. A
// lease is asked for on every file; nothing is learned from one answer.
void LeaseCopy(int copy, Replacement* replacement) {
  IgnoreLeaseBreakSignal();
  struct stat status;
  if (fstat(copy, &status) == 0) {
    replacement->sizeBeforeStep = status.st_size;
  }
  // The descriptor that wrote an unnamed copy stands in for a reader where none could be
  // opened (no /proc): a write lease, which a reader's open only turns into a read lease.
  const int access = fcntl(copy, F_GETFL);
  const bool writer = access >= 0 && (access & O_ACCMODE) != O_RDONLY && (access & O_PATH) == 0;
  if (fcntl(copy, F_SETLEASE, writer ? F_WRLCK : F_RDLCK) == 0) {
    replacement->copyLeased = true;
    replacement->leaseHandle = copy;
    return;
  }
  if (errno != EBADF || writer) {
    return;
  }
  // An O_PATH handle takes no lease: the file is opened again, for reading, through it.
  char procPath[64];
  std::snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", copy);
  const int own = open(procPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (own < 0) {
    return;
  }
  if (fcntl(own, F_SETLEASE, F_RDLCK) != 0) {
    close(own);
    return;
  }
  replacement->copyLeased = true;
  replacement->leaseHandle = own;
  replacement->leaseHandleOwned = true;
}

// Gives up the copy's lease: from now on its stamp is set again only where its size shows no
// write.
void ReleaseCopyLease(Replacement* replacement) {
  if (replacement->leaseHandleOwned) {
    close(replacement->leaseHandle);
  } else if (replacement->copyLeased) {
    fcntl(replacement->leaseHandle, F_SETLEASE, F_UNLCK);
  }
  replacement->copyLeased = false;
  replacement->leaseHandle = -1;
  replacement->leaseHandleOwned = false;
}

namespace {

// Hands the replaced file, once the copy has its name, from `held` to `replacement` where the
// replacement keeps it open (on the kernel's FAT, until the copy's entry is on the device:
// closed now, its clusters would be freed in the same unflushed writes as that entry, and a
// power cut could keep the one without the other). Its lease has no more use.
void KeepReplaced(Replacement* replacement, HeldTarget* held) {
  if (!replacement->onKernelFat || held->fd < 0) {
    return;
  }
  if (held->leased) {
    fcntl(held->fd, F_SETLEASE, F_UNLCK);
  }
  replacement->replacedFile = held->fd;
  held->fd = -1;
  held->leased = false;
}

}  // namespace

// Puts an update's copy, named `temporary`, in place of its target. Where the file system can
// exchange two names, the copy and the target swap names and what was swapped out is looked
// at: if it is not the file looked at last, or someone opened that file for writing or wrote
// to it meanwhile, the names are swapped back, so the save stays in place and the copy is
// dropped. Elsewhere (and where inode numbers do not persist, so that what was swapped out
// cannot be known again) the last look is followed by a rename. Returns 0 or a POSIX error
// code.
int ReplaceTarget(Replacement* replacement, int copy) {
  const int directory = replacement->directory;
  const char* temporary = replacement->temporaryName.c_str();
  const char* leaf = replacement->leaf.c_str();
  HeldTarget held;
  int error = HoldTarget(*replacement, &held);
  if (error != 0) {
    return error;
  }
  // Where inode numbers do not persist, what an exchange swapped out could not be known again.
  const bool canExchange = held.inodesPersist;
  bool hookRun = false;
  if (canExchange && services.hooks.beforeStepIntoPlace != nullptr) {
    services.hooks.beforeStepIntoPlace();
    hookRun = true;
  }
  const EndingSignalsHeld signalsHeld;
  const int exchanged = canExchange ? Exchange(directory, temporary, leaf) : 1;
  if (exchanged < 0) {
    return errno;
  }
  if (exchanged > 0) {
    struct stat target;
    if (!HeldTargetUnchanged(held) ||
        !StillTheSeenFile(directory, replacement->leaf, replacement->seenTarget, &target)) {
      return EBUSY;
    }
    if (held.inodesPersist &&
        (target.st_ino != held.status.st_ino || target.st_dev != held.status.st_dev)) {
      return EBUSY;
    }
    if (services.hooks.beforeStepIntoPlace != nullptr && !hookRun) {
      services.hooks.beforeStepIntoPlace();
    }
    if (Injected(os::SystemCall::kRenameOverTarget) == 0 &&
        renameat(directory, temporary, directory, leaf) == 0) {
      KeepReplaced(replacement, &held);
      return 0;
    }
    if (errno != EBUSY) {
      return errno;
    }
    // A server that refuses to replace a file open anywhere (Samba through smbnetfs): the hold
    // on the target and on the copy is given up, the target looked at once more by name, and
    // renamed over.
    held.Release();
    ReleaseCopyLease(replacement);
    if (!StillTheSeenFile(directory, replacement->leaf, replacement->seenTarget, &target) ||
        (held.inodesPersist &&
         (target.st_ino != held.status.st_ino || target.st_dev != held.status.st_dev))) {
      return EBUSY;
    }
    if (Injected(os::SystemCall::kRenameOverTarget) == 0 &&
        renameat(directory, temporary, directory, leaf) == 0) {
      return 0;
    }
    return errno;
  }
  struct stat swappedOut;
  const bool same = fstatat(directory, temporary, &swappedOut, AT_SYMLINK_NOFOLLOW) == 0 &&
                    swappedOut.st_dev == held.status.st_dev &&
                    swappedOut.st_ino == held.status.st_ino;
  if (same && HeldTargetUnchanged(held)) {
    // The replaced file now has the temporary name: it goes, and the lease with it.
    unlinkat(directory, temporary, 0);
    KeepReplaced(replacement, &held);
    return 0;
  }
  // A save came in: it gets its name back, and the copy goes. The copy is removed (by the
  // caller, under the temporary name) only when the swap back brought the copy itself there.
  struct stat own;
  const bool ownKnown = fstat(copy, &own) == 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (services.hooks.afterExchange != nullptr) {
      services.hooks.afterExchange();
    }
    if (Exchange(directory, temporary, leaf) == 0) {
      struct stat back;
      if (ownKnown && fstatat(directory, temporary, &back, AT_SYMLINK_NOFOLLOW) == 0 &&
          back.st_dev == own.st_dev && back.st_ino == own.st_ino) {
        return EBUSY;
      }
      break;  // someone put another file at the target's name meanwhile: it is kept too
    }
  }
  KeepSwappedOut(directory, temporary, leaf);
  replacement->temporaryName.clear();
  return EBUSY;
}

namespace os {

void SetBeforeStepIntoPlace(void (*hook)()) { services.hooks.beforeStepIntoPlace = hook; }

void SetAfterExchange(void (*hook)()) { services.hooks.afterExchange = hook; }

}  // namespace os

}  // namespace platform
