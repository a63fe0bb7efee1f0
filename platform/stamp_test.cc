#include "platform/stamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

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

// The instant of a UTC date and time (TimeFromStamp is checked above).
std::int64_t Utc(const Fields& f) {
  return TimeFromStamp(Stamp(f.year, f.month, f.day, f.hour, f.minute, f.second));
}

// A wall clock on a FAT without a zone stands for its readings as local time and for the
// mount's own reading; a stamp of an instant for that instant alone.
TEST(StampTest, WallClockStandsForItsLocalReadingsAndTheMountsOwn) {
#if defined(_WIN32)
  GTEST_SKIP() << "zone rules are read by the POSIX C library only";
#endif
  static const struct {
    const char* name;
    const char* zone;
    Fields wall;
    bool wallClock;
    int mountOffsetMinutes;
    std::vector<Fields> instants;  // in UTC, ascending
  } cases[] = {
      {"an instant", kBerlin, {2026, 7, 1, 12, 0, 0}, false, 60, {{2026, 7, 1, 12, 0, 0}}},
      {"Berlin summer, mount in UTC",
       kBerlin,
       {2026, 7, 1, 12, 0, 0},
       true,
       0,
       {{2026, 7, 1, 10, 0, 0}, {2026, 7, 1, 12, 0, 0}}},
      {"Berlin winter, mount at +60: one reading",
       kBerlin,
       {2026, 1, 15, 12, 0, 0},
       true,
       60,
       {{2026, 1, 15, 11, 0, 0}}},
      {"Berlin summer, mount at +60",
       kBerlin,
       {2026, 7, 1, 12, 0, 0},
       true,
       60,
       {{2026, 7, 1, 10, 0, 0}, {2026, 7, 1, 11, 0, 0}}},
      {"Berlin, the hour repeated in autumn",
       kBerlin,
       {2026, 10, 25, 2, 30, 0},
       true,
       0,
       {{2026, 10, 25, 0, 30, 0}, {2026, 10, 25, 1, 30, 0}, {2026, 10, 25, 2, 30, 0}}},
      {"Berlin, the hour skipped in spring: both offsets",
       kBerlin,
       {2026, 3, 29, 2, 30, 0},
       true,
       0,
       {{2026, 3, 29, 0, 30, 0}, {2026, 3, 29, 1, 30, 0}, {2026, 3, 29, 2, 30, 0}}},
      {"Berlin, just after the autumn change",
       kBerlin,
       {2026, 10, 25, 3, 0, 0},
       true,
       0,
       {{2026, 10, 25, 2, 0, 0}, {2026, 10, 25, 3, 0, 0}}},
      {"Los Angeles summer, mount in UTC",
       kLosAngeles,
       {2026, 7, 1, 5, 0, 0},
       true,
       0,
       {{2026, 7, 1, 5, 0, 0}, {2026, 7, 1, 12, 0, 0}}},
      {"Los Angeles summer, mount at -420",
       kLosAngeles,
       {2026, 7, 1, 5, 0, 0},
       true,
       -420,
       {{2026, 7, 1, 12, 0, 0}}},
      {"Los Angeles, the hour repeated in autumn",
       kLosAngeles,
       {2026, 11, 1, 1, 30, 0},
       true,
       -480,
       {{2026, 11, 1, 8, 30, 0}, {2026, 11, 1, 9, 30, 0}}},
      {"UTC, mount in UTC", "UTC0", {2026, 7, 1, 12, 0, 0}, true, 0, {{2026, 7, 1, 12, 0, 0}}},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    const Fields& w = c.wall;
    StampClock clock;
    clock.wallClock = c.wallClock;
    clock.mountOffsetMinutes = static_cast<std::int16_t>(c.mountOffsetMinutes);
    std::int64_t instants[kMaxStampInstants];
    const int count =
        StampInstants(Stamp(w.year, w.month, w.day, w.hour, w.minute, w.second), clock, instants);
    std::vector<std::int64_t> expected;
    for (const Fields& f : c.instants) {
      expected.push_back(Utc(f));
    }
    EXPECT_EQ(std::vector<std::int64_t>(instants, instants + count), expected) << c.name;
  }
}

// What the program writes onto such a disk is the local wall clock, and what it reads from
// one the earliest local reading: the two give back each other's instant, on either side of
// each change.
TEST(StampTest, LocalWallClockAndLocalReadingGiveEachOtherBack) {
#if defined(_WIN32)
  GTEST_SKIP() << "zone rules are read by the POSIX C library only";
#endif
  static const struct {
    const char* zone;
    Fields instant;  // UTC
    Fields wall;
    Fields reading;  // UTC: the earliest that shows `wall`
  } cases[] = {
      {kBerlin, {2026, 7, 1, 10, 0, 0}, {2026, 7, 1, 12, 0, 0}, {2026, 7, 1, 10, 0, 0}},
      {kBerlin, {2026, 1, 15, 11, 0, 0}, {2026, 1, 15, 12, 0, 0}, {2026, 1, 15, 11, 0, 0}},
      {kBerlin, {2026, 10, 25, 0, 30, 0}, {2026, 10, 25, 2, 30, 0}, {2026, 10, 25, 0, 30, 0}},
      {kBerlin, {2026, 10, 25, 1, 30, 0}, {2026, 10, 25, 2, 30, 0}, {2026, 10, 25, 0, 30, 0}},
      {kBerlin, {2026, 3, 29, 0, 59, 58}, {2026, 3, 29, 1, 59, 58}, {2026, 3, 29, 0, 59, 58}},
      {kBerlin, {2026, 3, 29, 1, 0, 0}, {2026, 3, 29, 3, 0, 0}, {2026, 3, 29, 1, 0, 0}},
      {kLosAngeles, {2026, 7, 1, 12, 0, 0}, {2026, 7, 1, 5, 0, 0}, {2026, 7, 1, 12, 0, 0}},
      {kLosAngeles, {2026, 12, 25, 20, 0, 0}, {2026, 12, 25, 12, 0, 0}, {2026, 12, 25, 20, 0, 0}},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    const Fields& w = c.wall;
    const FileStamp wall = LocalWallClock(Utc(c.instant));
    const FileStamp expected = Stamp(w.year, w.month, w.day, w.hour, w.minute, w.second);
    EXPECT_EQ(wall.date, expected.date) << c.zone << " " << Utc(c.instant);
    EXPECT_EQ(wall.time, expected.time) << c.zone << " " << Utc(c.instant);
    EXPECT_EQ(LocalReading(wall), Utc(c.reading)) << c.zone << " " << Utc(c.instant);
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
