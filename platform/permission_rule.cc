// The rule of which permission bits and owner a copy gets, with no system call.
#include "platform/permission_rule.h"

namespace platform {

namespace {

// The POSIX bits, in their standard places.
constexpr std::uint32_t kSetUserId = 04000;
constexpr std::uint32_t kSetGroupId = 02000;
constexpr std::uint32_t kOwnerRead = 0400;
constexpr std::uint32_t kOwnerWrite = 0200;
constexpr std::uint32_t kGroupRead = 040;
constexpr std::uint32_t kOthersRead = 04;

// Whether `uid` may read the file `source` by its bits. Root reads every file. For another
// user than the file's owner, whether the group's bits or the others' apply depends on groups
// not looked up here, so both must allow it.
bool MayRead(const FileOwnership& source, std::uint32_t uid) {
  if (uid == 0) {
    return true;
  }
  if (uid == source.uid) {
    return (source.mode & kOwnerRead) != 0;
  }
  return (source.mode & (kGroupRead | kOthersRead)) == (kGroupRead | kOthersRead);
}

}  // namespace

std::uint32_t AddedCopyBits(std::uint32_t sourceMode) { return (sourceMode & 0777) | kOwnerWrite; }

CopyPermissions DecideUpdatePermissions(const FileOwnership& source, const FileOwnership& target,
                                        bool sourceHasBits, std::uint32_t runUid,
                                        std::uint32_t runGid) {
  const std::uint32_t targetBits = target.mode & 07777;
  const std::uint32_t sourceBits = source.mode & 07777;
  std::uint32_t bits = targetBits & ~(kSetUserId | kSetGroupId);
  bool keepOwner = true;
  if (sourceHasBits) {
    bits &= ~(~sourceBits & 077);
    // The group matters only when it may read the copy; its members other than those of the
    // source's group read the source by the others' bits.
    const bool groupMayRead =
        (bits & kGroupRead) == 0 || target.gid == source.gid || (sourceBits & kOthersRead) != 0;
    keepOwner = MayRead(source, target.uid) && groupMayRead;
  }
  CopyPermissions decided;
  decided.setOwner = keepOwner && runUid == 0;
  decided.owner = decided.setOwner ? target.uid : runUid;
  decided.group = decided.setOwner ? target.gid : runGid;
  if ((targetBits & sourceBits & kSetUserId) != 0 && source.uid == decided.owner) {
    bits |= kSetUserId;
  }
  if ((targetBits & sourceBits & kSetGroupId) != 0 && source.uid == decided.owner &&
      source.gid == decided.group) {
    bits |= kSetGroupId;
  }
  decided.bits = bits;
  return decided;
}

}  // namespace platform
