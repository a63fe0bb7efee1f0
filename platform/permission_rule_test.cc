/*
 * Runs tables of made-up file statuses through the two permission functions and compares each
 * result with the one written beside it. The functions take their whole input as arguments, so the
 * cases touch no file, need no root rights and share no state; their order does not matter. One
 * table covers updates, where source, target and the running user all count, the other added
 * copies, where the source's mode alone decides.
 */
#include "platform/permission_rule.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using platform::CopyPermissions;
using platform::FileOwnership;

// Only the group's and others' bits are narrowed: a source of 0644 lacks 022 of those, so a target
// of 0666 becomes 0644. The owner's bits stay the target's, which is why a source of 0244 still
// leaves 0644, though its owner, unable to read it, loses the copy to the run.
TEST(PermissionRuleTest, UpdateGetsTheTargetsBitsNarrowedByTheSourceAndItsOwnerOnlyWhereSafe) {
  constexpr std::uint32_t kRoot = 0;
  constexpr std::uint32_t kUser = 1000;
  // As the source's owner, this makes the target's owner a stranger to the source, who may read it
  // only if the group's and the others' bits both allow it.
  constexpr std::uint32_t kOther = 2000;
  static const struct {
    const char* name;
    // Modes carry the regular-file type bits (0100000), as a real st_mode does; the rule must mask
    // them off, so no expected value has them.
    FileOwnership source;
    FileOwnership target;
    // When false, neither the narrowing nor the read check is made, so the source's mode counts
    // only for the set-ID bits.
    bool sourceHasBits;
    std::uint32_t runUid;
    // Shows up in the result only where the owner is not set, as with the group 100 of the
    // ordinary user's run.
    std::uint32_t runGid;
    // With setOwner false, the owner and group must still name the run's own, since they are
    // compared in every case.
    CopyPermissions expected;
  } cases[] = {
      {"same owner and group, as root: the target's owner, bits narrowed to the source's",
       {0100644, kUser, 10},
       {0100666, kUser, 10},
       true,
       kRoot,
       0,
       {0644, true, kUser, 10}},
      {"group and others denied by the source are denied on the copy",
       {0100600, kUser, 10},
       {0100644, kUser, 10},
       true,
       kRoot,
       0,
       {0600, true, kUser, 10}},
      {"a target owner who may not read the source: the copy is the run's own",
       {0100600, kOther, 10},
       {0100644, kUser, 10},
       true,
       kRoot,
       0,
       {0600, false, kRoot, 0}},
      {"an ordinary user's run never gives the copy another owner",
       {0100644, kUser, 10},
       {0100644, kUser, 10},
       true,
       kUser,
       100,
       {0644, false, kUser, 100}},
      {"a source without bits of its own leaves the target's bits and owner",
       {0100755, kRoot, 0},
       {0100640, kUser, 20},
       false,
       kRoot,
       0,
       {0640, true, kUser, 20}},
      {"set-user-ID kept where the source has it and the same owner",
       {0104755, kUser, 10},
       {0104755, kUser, 10},
       true,
       kRoot,
       0,
       {04755, true, kUser, 10}},
      {"set-user-ID dropped where the source lacks it",
       {0100755, kUser, 10},
       {0104755, kUser, 10},
       true,
       kRoot,
       0,
       {0755, true, kUser, 10}},
      {"set-user-ID dropped where the source has another owner",
       {0104755, kOther, 10},
       {0104755, kUser, 10},
       true,
       kRoot,
       0,
       {0755, true, kUser, 10}},
      {"set-group-ID dropped where the source has another group",
       {0102755, kUser, 10},
       {0102755, kUser, 20},
       true,
       kRoot,
       0,
       {0755, true, kUser, 20}},
      {"set-group-ID kept with the same owner and group",
       {0102755, kUser, 10},
       {0102755, kUser, 10},
       true,
       kRoot,
       0,
       {02755, true, kUser, 10}},
      {"a group that may read the copy but not the source: the run's own",
       {0100640, kUser, 10},
       {0100640, kUser, 20},
       true,
       kRoot,
       0,
       {0640, false, kRoot, 0}},
      {"another group that reads the source by the others' bits keeps the owner",
       {0100644, kUser, 10},
       {0100640, kUser, 20},
       true,
       kRoot,
       0,
       {0640, true, kUser, 20}},
      {"another group that may not read the copy does not matter",
       {0100600, kUser, 10},
       {0100600, kUser, 20},
       true,
       kRoot,
       0,
       {0600, true, kUser, 20}},
      {"a target owner who reads the source by group and others' bits keeps it",
       {0100644, kOther, 10},
       {0100644, kUser, 10},
       true,
       kRoot,
       0,
       {0644, true, kUser, 10}},
      {"the group's bits alone do not let another user read the source",
       {0100640, kOther, 10},
       {0100640, kUser, 10},
       true,
       kRoot,
       0,
       {0640, false, kRoot, 0}},
      {"a source owner without read denies its owner",
       {0100244, kUser, 10},
       {0100644, kUser, 10},
       true,
       kRoot,
       0,
       {0644, false, kRoot, 0}},
      {"the target's sticky bit stays",
       {0100644, kUser, 10},
       {0101644, kUser, 10},
       true,
       kRoot,
       0,
       {01644, true, kUser, 10}},
  };
  for (const auto& c : cases) {
    const CopyPermissions got =
        platform::DecideUpdatePermissions(c.source, c.target, c.sourceHasBits, c.runUid, c.runGid);
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every
    // wrong field, each with its case's name.
    EXPECT_EQ(got.bits, c.expected.bits) << c.name;
    EXPECT_EQ(got.setOwner, c.expected.setOwner) << c.name;
    EXPECT_EQ(got.owner, c.expected.owner) << c.name;
    EXPECT_EQ(got.group, c.expected.group) << c.name;
  }
}

// The mask 0777 drops the type, set-ID and sticky bits, then 0200 is added: 0100070 gives 0270,
// and a mode without permissions still gives 0200.
TEST(PermissionRuleTest, AddedCopyGetsTheSourcesBitsPlusOwnerWriteWithoutSetIdOrSticky) {
  static const struct {
    std::uint32_t sourceMode;
    std::uint32_t expected;
  } cases[] = {
      {0100444, 0644}, {0100644, 0644}, {0104755, 0755}, {0102755, 0755},
      {0101777, 0777}, {0100000, 0200}, {0100070, 0270},
  };
  for (const auto& c : cases) {
    // These cases have no name, so the mode identifies a failed one, printed in octal to match the
    // table.
    EXPECT_EQ(platform::AddedCopyBits(c.sourceMode), c.expected) << std::oct << c.sourceMode;
  }
}

}  // namespace
