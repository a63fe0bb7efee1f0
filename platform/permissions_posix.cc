// The permission bits and owner that the POSIX services give a copy: the rule's answer
// (permission_rule.h) for the statuses at hand and the user who runs the program, and the
// finished copy given it where its file system can hold it.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "platform/permission_rule.h"
#include "platform/services_posix.h"

namespace platform {

namespace {

// True for the answers of a file system that cannot hold permission bits or an owner.
bool IsUnsupported(int error) {
  return error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP || error == EPERM ||
         error == EINVAL;
}

// What the permission rule reads of `status`.
FileOwnership OwnershipOf(const struct stat& status) {
  FileOwnership ownership;
  ownership.mode = status.st_mode;
  ownership.uid = status.st_uid;
  ownership.gid = status.st_gid;
  return ownership;
}

}  // namespace

void TakeUpdatePermissions(const struct stat& source, const struct stat& target, bool sourceHasBits,
                           Replacement* replacement) {
  const CopyPermissions decided = DecideUpdatePermissions(OwnershipOf(source), OwnershipOf(target),
                                                          sourceHasBits, geteuid(), getegid());
  replacement->setOwner = decided.setOwner;
  replacement->owner = decided.owner;
  replacement->group = decided.group;
  replacement->finalPermissions = decided.bits;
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
