// The permission bits and owner that the POSIX services give a copy: what an update gets,
// decided from the source's and the target's status and who runs the program, and how the
// finished copy is given it. A copy never grants group or others a permission bit that its
// source denies them.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "platform/services_posix.h"

namespace platform {

namespace {

// True for the answers of a file system that cannot hold permission bits or an owner.
bool IsUnsupported(int error) {
  return error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP || error == EPERM ||
         error == EINVAL;
}

// Whether `uid` may read the file whose status is `source` by its bits. Root reads every file.
// For another user than the file's owner, whether the group's bits or the others' apply
// depends on groups not looked up here, so both must allow it.
bool MayRead(const struct stat& source, uid_t uid) {
  if (uid == 0) {
    return true;
  }
  if (uid == source.st_uid) {
    return (source.st_mode & S_IRUSR) != 0;
  }
  return (source.st_mode & (S_IRGRP | S_IROTH)) == (S_IRGRP | S_IROTH);
}

}  // namespace

// Decides the bits and owner of an update of the file whose status is `target` from the
// source whose status is `source` (`sourceHasBits`: see KeepsPermissionBits): the target's
// bits less the group and other bits that the source lacks; the target's owner and group only
// where both may read the source by its bits, else the run's own; a set-ID bit only where the
// source has it too and the same owner (and, for set-group-ID, the same group) as the result.
void DecideUpdatePermissions(const struct stat& source, const struct stat& target,
                             bool sourceHasBits, Replacement* replacement) {
  const mode_t targetBits = target.st_mode & 07777;
  const mode_t sourceBits = source.st_mode & 07777;
  mode_t bits = targetBits & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  bool keepOwner = true;
  if (sourceHasBits) {
    bits &= ~(~sourceBits & 077);
    // The group matters only when it may read the copy; its members other than those of the
    // source's group read the source by the others' bits.
    const bool groupMayRead =
        (bits & S_IRGRP) == 0 || target.st_gid == source.st_gid || (sourceBits & S_IROTH) != 0;
    keepOwner = MayRead(source, target.st_uid) && groupMayRead;
  }
  replacement->setOwner = keepOwner && geteuid() == 0;
  replacement->owner = replacement->setOwner ? target.st_uid : geteuid();
  replacement->group = replacement->setOwner ? target.st_gid : getegid();
  if ((targetBits & sourceBits & S_ISUID) != 0 && source.st_uid == replacement->owner) {
    bits |= S_ISUID;
  }
  if ((targetBits & sourceBits & S_ISGID) != 0 && source.st_uid == replacement->owner &&
      source.st_gid == replacement->group) {
    bits |= S_ISGID;
  }
  replacement->finalPermissions = bits;
}

// Gives the finished replacement its owner and permission bits where the file system can
// hold them. A write by an ordinary user clears the set-ID bits, so this comes after the
// bytes. A set-ID bit is given only when the file did get the owner (and group) it was decided
// for. Returns 0 or a POSIX error code.
int SetFinalPermissions(const Replacement& replacement) {
  if (replacement.setOwner) {
    // Best effort: a file system without owners keeps the file as the run's own.
    if (fchown(replacement.fd, replacement.owner, replacement.group) != 0) {
      errno = 0;
    }
  }
  if (replacement.permissionsSet) {
    return 0;
  }
  mode_t bits = replacement.finalPermissions;
  if ((bits & (S_ISUID | S_ISGID)) != 0) {
    struct stat status;
    if (fstat(replacement.fd, &status) != 0) {
      return errno;
    }
    if (status.st_uid != replacement.owner) {
      bits &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    if (status.st_gid != replacement.group) {
      bits &= ~static_cast<mode_t>(S_ISGID);
    }
  }
  if (fchmod(replacement.fd, bits) != 0 && !IsUnsupported(errno)) {
    return errno;
  }
  return 0;
}

}  // namespace platform
