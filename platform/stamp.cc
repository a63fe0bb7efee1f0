#include "platform/stamp.h"

#include <ctime>

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a civil date in the proleptic Gregorian calendar.
constexpr std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

void CivilFromDays(std::int64_t days, std::int64_t* year, unsigned* month, unsigned* day) {
  days += 719468;
  std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  *month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  *year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (*month <= 2 ? 1 : 0);
}

std::int64_t FloorToEven(std::int64_t seconds) { return seconds - (seconds & 1); }

// What local time adds to UTC at `instant`, in seconds; 0 where the C library cannot say.
std::int64_t LocalOffsetAt(std::int64_t instant) {
  const std::time_t time = static_cast<std::time_t>(instant);
  std::tm local{};
#if defined(_WIN32)
  if (localtime_s(&local, &time) != 0) {
    return 0;
  }
#else
  if (localtime_r(&time, &local) == nullptr) {
    return 0;
  }
#endif
  const std::int64_t wall =
      DaysFromCivil(static_cast<std::int64_t>(local.tm_year) + 1900,
                    static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday)) *
          kSecondsPerDay +
      local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  return wall - instant;
}

// Adds `instant` to the ascending list of `count` instants unless it is there already.
void AddInstant(std::int64_t instant, std::int64_t* instants, int* count) {
  int at = 0;
  while (at < *count && instants[at] < instant) {
    ++at;
  }
  if (at < *count && instants[at] == instant) {
    return;
  }
  if (*count == kMaxStampInstants) {
    return;
  }
  for (int i = *count; i > at; --i) {
    instants[i] = instants[i - 1];
  }
  instants[at] = instant;
  ++*count;
}

// The readings of the wall clock `wall` (its seconds as if it were UTC) as local time, added
// to `instants`. Zone offsets lie within 14 hours of UTC and change at most once within any
// 36 hours, so the offsets seen at six-hour steps from 18 hours before the clock to 18 hours
// after it are all that can apply.
void AddLocalReadings(std::int64_t wall, std::int64_t* instants, int* count) {
  std::int64_t offsets[3];
  int offsetCount = 0;
  for (int step = -3; step <= 3; ++step) {
    const std::int64_t offset = LocalOffsetAt(wall + step * 6 * 3600);
    bool seen = false;
    for (int i = 0; i < offsetCount; ++i) {
      seen = seen || offsets[i] == offset;
    }
    if (!seen && offsetCount < 3) {
      offsets[offsetCount++] = offset;
    }
  }
  bool found = false;
  for (int i = 0; i < offsetCount; ++i) {
    const std::int64_t instant = wall - offsets[i];
    if (LocalOffsetAt(instant) == offsets[i]) {
      AddInstant(FloorToEven(instant), instants, count);
      found = true;
    }
  }
  if (!found) {
    // The clock was skipped: no instant shows it. Each side's offset gives a reading.
    for (int i = 0; i < offsetCount; ++i) {
      AddInstant(FloorToEven(wall - offsets[i]), instants, count);
    }
  }
}

}  // namespace

FileStamp StampFromTime(std::int64_t secondsSinceEpoch) {
  constexpr std::int64_t earliest = DaysFromCivil(1980, 1, 1) * kSecondsPerDay;
  constexpr std::int64_t latest = DaysFromCivil(2107, 12, 31) * kSecondsPerDay + 86398;
  std::int64_t seconds = secondsSinceEpoch;
  if (seconds < earliest) {
    seconds = earliest;
  } else if (seconds > latest) {
    seconds = latest;
  }
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t secondOfDay = seconds % kSecondsPerDay;
  // The files of a tree share few days, so the dates of the days met are kept, each in the
  // place its day number picks: a pure function of the day, a kept date holds for as long as
  // the process runs.
  struct KeptDate {
    std::int64_t days = -1;
    std::uint16_t date = 0;
  };
  static KeptDate kept[64];
  KeptDate& place = kept[days % 64];
  if (place.days != days) {
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(days, &year, &month, &day);
    place.date = static_cast<std::uint16_t>((year - 1980) << 9 | month << 5 | day);
    place.days = days;
  }
  unsigned hour = static_cast<unsigned>(secondOfDay / 3600);
  unsigned minute = static_cast<unsigned>(secondOfDay / 60 % 60);
  unsigned second = static_cast<unsigned>(secondOfDay % 60);
  FileStamp stamp;
  stamp.time = static_cast<std::uint16_t>(hour << 11 | minute << 5 | second / 2);
  stamp.date = place.date;
  return stamp;
}

std::int64_t TimeFromStamp(const FileStamp& stamp) {
  std::int64_t year = 1980 + (stamp.date >> 9);
  unsigned month = (stamp.date >> 5) & 0x0F;
  unsigned day = stamp.date & 0x1F;
  // Month 0 or day 0 never come from a packed instant; read them as the first.
  std::int64_t monthIndex = static_cast<std::int64_t>(month == 0 ? 1 : month) - 1;
  year += monthIndex / 12;
  month = static_cast<unsigned>(monthIndex % 12) + 1;
  std::int64_t days = DaysFromCivil(year, month, 1) + (day == 0 ? 1 : day) - 1;
  std::int64_t seconds = static_cast<std::int64_t>(stamp.time >> 11) * 3600 +
                         static_cast<std::int64_t>((stamp.time >> 5) & 0x3F) * 60 +
                         static_cast<std::int64_t>(stamp.time & 0x1F) * 2;
  return days * kSecondsPerDay + seconds;
}

int StampInstants(const FileStamp& stamp, const StampClock& clock, std::int64_t* instants) {
  int count = 0;
  const std::int64_t wall = TimeFromStamp(stamp);
  if (!clock.wallClock) {
    instants[count++] = wall;
    return count;
  }
  AddLocalReadings(wall, instants, &count);
  AddInstant(FloorToEven(wall - std::int64_t{clock.mountOffsetMinutes} * 60), instants, &count);
  return count;
}

std::int64_t LocalReading(const FileStamp& wallClock) {
  std::int64_t instants[kMaxStampInstants];
  int count = 0;
  AddLocalReadings(TimeFromStamp(wallClock), instants, &count);
  return instants[0];
}

FileStamp LocalWallClock(std::int64_t secondsSinceEpoch) {
  return StampFromTime(secondsSinceEpoch + LocalOffsetAt(secondsSinceEpoch));
}
