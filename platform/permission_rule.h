// The rule of which permission bits and owner a copy gets, as a pure function of the source's
// and the target's status and of who runs the program: no system call, so that a table of
// cases tests it with no disk. The services of each system only apply its answer.
#ifndef TANDREL_PLATFORM_PERMISSION_RULE_H_
#define TANDREL_PLATFORM_PERMISSION_RULE_H_

#include <cstdint>

namespace platform {

// What the rule reads of a file's status: its mode (the POSIX bits, 07777, in their standard
// places), owner and group.
struct FileOwnership {
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// What a copy is given: its permission bits, and whether it is given the owner and group
// named here (else it stays the run's own, which `owner` and `group` then name).
struct CopyPermissions {
  std::uint32_t bits = 0;
  bool setOwner = false;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
};

// The bits of an added copy: the source's permission bits plus owner-write, less set-user-ID,
// set-group-ID and sticky (the umask applies after). Its owner is the run's.
std::uint32_t AddedCopyBits(std::uint32_t sourceMode);

// The bits and owner of an update of `target` from `source`, run by the user `runUid` with the
// group `runGid` (`sourceHasBits`: the source's file system keeps bits of its own): the
// target's bits less the group and other bits that the source lacks; the target's owner and
// group only where both may read the source by its bits and the run is root's, else the
// run's own; a set-ID bit only where the source has it too and the same owner (and, for
// set-group-ID, the same group) as the result. Where the source has no bits of its own, the
// target's bits (but for the set-ID bits the source lacks) and owner stay.
CopyPermissions DecideUpdatePermissions(const FileOwnership& source, const FileOwnership& target,
                                        bool sourceHasBits, std::uint32_t runUid,
                                        std::uint32_t runGid);

}  // namespace platform

#endif  // TANDREL_PLATFORM_PERMISSION_RULE_H_
