#include "platform/stamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "tests/test_util.h"

namespace {

// Instants as seconds since 1970-01-01 00:00:00 UTC, worked out apart from the code under test.
constexpr std::int64_t kFirst = 315532800;    // 1980-01-01 00:00:00
constexpr std::int64_t kLast = 4354819198;    // 2107-12-31 23:59:58
constexpr std::int64_t kBeyond = 4354819200;  // 2108-01-01 00:00:00

struct Fields {
  int year, month, day, hour, minute, second;
};

TEST(StampTest, InstantsArePackedFlooredToEvenAndClamped) {
  static const struct {
    const char* name;
    std::int64_t instant;
    Fields packed;
    std::int64_t standsFor;  // the instant of the packed stamp
  } cases[] = {
      {"first instant", kFirst, {1980, 1, 1, 0, 0, 0}, kFirst},
      {"first odd second", kFirst + 1, {1980, 1, 1, 0, 0, 0}, kFirst},
      {"last second before 1980 clamped", kFirst - 1, {1980, 1, 1, 0, 0, 0}, kFirst},
      {"1970 clamped", 0, {1980, 1, 1, 0, 0, 0}, kFirst},
      {"before 1970 clamped", -86400, {1980, 1, 1, 0, 0, 0}, kFirst},
      {"earliest of all clamped",
       std::numeric_limits<std::int64_t>::min(),
       {1980, 1, 1, 0, 0, 0},
       kFirst},
      {"last instant", kLast, {2107, 12, 31, 23, 59, 58}, kLast},
      {"last second floored", kLast + 1, {2107, 12, 31, 23, 59, 58}, kLast},
      {"2108 clamped", kBeyond, {2107, 12, 31, 23, 59, 58}, kLast},
      {"latest of all clamped",
       std::numeric_limits<std::int64_t>::max(),
       {2107, 12, 31, 23, 59, 58},
       kLast},
      {"odd second floored", 1000000001, {2001, 9, 9, 1, 46, 40}, 1000000000},
      {"even second kept", 1686836730, {2023, 6, 15, 13, 45, 30}, 1686836730},
      {"last second of a day", 1682899199, {2023, 4, 30, 23, 59, 58}, 1682899198},
      {"first second of the next day", 1682899200, {2023, 5, 1, 0, 0, 0}, 1682899200},
      {"last second of a year", 1704067199, {2023, 12, 31, 23, 59, 58}, 1704067198},
      {"first second of the next year", 1704067200, {2024, 1, 1, 0, 0, 0}, 1704067200},
      {"last second of 1999", 946684799, {1999, 12, 31, 23, 59, 58}, 946684798},
      {"first second of 2000", 946684800, {2000, 1, 1, 0, 0, 0}, 946684800},
      {"28 February 1981, no leap year", 352252799, {1981, 2, 28, 23, 59, 58}, 352252798},
      {"then 1 March 1981", 352252800, {1981, 3, 1, 0, 0, 0}, 352252800},
      {"leap day 1984", 446884200, {1984, 2, 29, 6, 30, 0}, 446884200},
      {"2000 is a leap year: 28 February", 951782399, {2000, 2, 28, 23, 59, 58}, 951782398},
      {"2000 is a leap year: 29 February", 951825600, {2000, 2, 29, 12, 0, 0}, 951825600},
      {"then 1 March 2000", 951868800, {2000, 3, 1, 0, 0, 0}, 951868800},
      {"leap day 2024", 1709251199, {2024, 2, 29, 23, 59, 58}, 1709251198},
      {"2100 is no leap year: 28 February", 4107542399, {2100, 2, 28, 23, 59, 58}, 4107542398},
      {"then 1 March 2100", 4107542400, {2100, 3, 1, 0, 0, 0}, 4107542400},
      {"leap day 2104", 4233686400, {2104, 2, 29, 0, 0, 0}, 4233686400},
  };
  for (const auto& c : cases) {
    const FileStamp stamp = StampFromTime(c.instant);
    const Fields& f = c.packed;
    const FileStamp expected = Stamp(f.year, f.month, f.day, f.hour, f.minute, f.second);
    EXPECT_EQ(stamp.date, expected.date) << c.name;
    EXPECT_EQ(stamp.time, expected.time) << c.name;
    // The setter's conversion gives back the instant the stamp stands for.
    EXPECT_EQ(TimeFromStamp(stamp), c.standsFor) << c.name;
  }
}

// Stamps from a file system or another program need not be what StampFromTime makes.
TEST(StampTest, FieldsOutOfRangeAreCarriedIntoTheNextUnit) {
  static const struct {
    const char* name;
    Fields packed;
    std::int64_t standsFor;
  } cases[] = {
      {"month 0 is January", {2023, 0, 1, 0, 0, 0}, 1672531200},       // 2023-01-01
      {"day 0 is the first", {2023, 1, 0, 0, 0, 0}, 1672531200},       // 2023-01-01
      {"31 February is 3 March", {2023, 2, 31, 0, 0, 0}, 1677801600},  // 2023-03-03
      {"month 13 is January of the next year", {2023, 13, 15, 0, 0, 0}, 1705276800},
      {"hour 25 is the next day", {2023, 1, 1, 25, 0, 0}, 1672621200},   // 2023-01-02 01:00
      {"minute 63 and second 62", {2023, 1, 1, 0, 63, 62}, 1672535042},  // 2023-01-01 01:04:02
  };
  for (const auto& c : cases) {
    const Fields& f = c.packed;
    EXPECT_EQ(TimeFromStamp(Stamp(f.year, f.month, f.day, f.hour, f.minute, f.second)), c.standsFor)
        << c.name;
  }
}

// Every day of the range, at its first and last second: the stamps rise with the instants and
// the setter's conversion gives back each instant floored to even.
TEST(StampTest, EveryDayOfTheRangeRoundTrips) {
  std::uint32_t previous = 0;
  for (std::int64_t day = kFirst; day <= kLast; day += 86400) {
    for (std::int64_t instant : {day, day + 86399}) {
      const FileStamp stamp = StampFromTime(instant);
      const std::uint32_t packed = static_cast<std::uint32_t>(stamp.date) << 16 | stamp.time;
      ASSERT_EQ(TimeFromStamp(stamp), instant - instant % 2) << "instant " << instant;
      ASSERT_GT(packed, previous) << "instant " << instant;
      previous = packed;
    }
  }
}

// The dates of the days met are kept: a day met again, right after another, after itself or
// after a day 64 days away (which takes the same place), gets its own date every time, and an
// instant out of the range its clamped one.
TEST(StampTest, DaysMetAgainInAnyOrderGetTheirOwnDate) {
  const std::int64_t instants[] = {1686836730,
                                   1686836730 + 86400,
                                   1686836730,
                                   1686836731,
                                   1686787200,
                                   1686787199,
                                   kLast + 1,
                                   kBeyond,
                                   kFirst - 1,
                                   kFirst,
                                   1686873599,
                                   1686873600,
                                   1686836730,
                                   1686836730 + 64 * 86400,
                                   1686836730,
                                   1686836730 - 64 * 86400,
                                   1686836730 + 64 * 86400};
  for (std::int64_t instant : instants) {
    const std::int64_t clamped = instant < kFirst ? kFirst : instant > kLast ? kLast : instant;
    EXPECT_EQ(TimeFromStamp(StampFromTime(instant)), clamped - clamped % 2)
        << "instant " << instant;
  }
}

}  // namespace
