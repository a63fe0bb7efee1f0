/*
 * Checks the two rules that tell directories apart, IsSameDirectory and MayBeDirectory, against
 * tables of made-up keys with the expected answer beside each. Short builds a key whose `extended`
 * stays false, and Extended adds the 128-bit form to such a key, so a row shows by its builder
 * which forms take part. Only plain values are compared; no directory is opened.
 */
#include "platform/directory_key.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using platform::DirectoryKey;

// A key in the 64-bit form only, and one with the 128-bit form too.
DirectoryKey Short(std::uint32_t volume, std::uint64_t index) {
  DirectoryKey key;
  key.volume = volume;
  key.fileIndex = index;
  return key;
}

DirectoryKey Extended(std::uint32_t volume, std::uint64_t index, std::uint64_t wideVolume,
                      std::uint64_t low, std::uint64_t high) {
  DirectoryKey key = Short(volume, index);
  key.extended = true;
  key.extendedVolume = wideVolume;
  key.fileIdLow = low;
  key.fileIdHigh = high;
  return key;
}

// The 128-bit forms win even when the 64-bit ones disagree, and count for nothing unless both keys
// have them. The volume 0x100000007 has 7 as its low 32 bits, so that row fails if the wide serial
// number is ever cut to 32 bits.
TEST(DirectoryKeyTest, SameDirectoryByTheWidestFormBothKeysHave) {
  static const struct {
    const char* name;
    DirectoryKey one;
    DirectoryKey other;
    bool same;
  } cases[] = {
      {"same volume and index", Short(7, 42), Short(7, 42), true},
      {"same index on another volume", Short(7, 42), Short(8, 42), false},
      {"another index on the same volume", Short(7, 42), Short(7, 43), false},
      {"both 128-bit forms alike", Extended(7, 42, 7, 42, 0), Extended(7, 42, 7, 42, 0), true},
      {"64-bit forms alike, 128-bit IDs apart (ReFS)", Extended(7, 42, 7, 42, 1),
       Extended(7, 42, 7, 42, 2), false},
      {"64-bit forms alike, 128-bit volumes apart", Extended(7, 42, 7, 42, 0),
       Extended(7, 42, 0x100000007, 42, 0), false},
      {"64-bit forms apart, 128-bit forms alike", Extended(7, 42, 9, 5, 1),
       Extended(8, 43, 9, 5, 1), true},
      {"one without the 128-bit form: the 64-bit forms", Extended(7, 42, 7, 42, 1), Short(7, 42),
       true},
      {"one without the 128-bit form, 64-bit forms apart", Short(7, 42), Extended(7, 43, 7, 42, 0),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::IsSameDirectory(c.one, c.other), c.same) << c.name;
    // The answer must not depend on which key comes first, which matters most where only one has
    // the 128-bit form.
    EXPECT_EQ(platform::IsSameDirectory(c.other, c.one), c.same) << c.name << ", swapped";
  }
}

// The last two rows differ only in the high half. Listed 6 matches neither index 42 nor low half
// 5, so a high half of 0 rules the directory out, while a high half of 1 leaves it possible.
TEST(DirectoryKeyTest, ListedIdRulesOutOnlyWhatItCannotBe) {
  static const struct {
    const char* name;
    std::uint64_t listed;
    DirectoryKey key;
    bool mayBe;
  } cases[] = {
      {"the key's index", 42, Short(7, 42), true},
      {"another index", 43, Short(7, 42), false},
      {"no ID listed", 0, Short(7, 42), true},
      {"the ID of none", ~std::uint64_t{0}, Short(7, 42), true},
      {"the low half of a 128-bit ID that fits", 5, Extended(7, 42, 7, 5, 0), true},
      {"neither form of a 128-bit ID that fits", 6, Extended(7, 42, 7, 5, 0), false},
      {"a 128-bit ID that does not fit in 64 bits", 6, Extended(7, 42, 7, 5, 1), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::MayBeDirectory(c.listed, c.key), c.mayBe) << c.name;
  }
}

}  // namespace
