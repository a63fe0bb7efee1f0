// Conversion between seconds since 1970-01-01 00:00:00 UTC and the packed DOS date and time.
// Stamps are taken in UTC, so no time zone or daylight-saving change can shift them.
#ifndef TANDREL_PLATFORM_STAMP_H_
#define TANDREL_PLATFORM_STAMP_H_

#include <cstdint>

#include "platform/file_system.h"

// The stamp of an instant: seconds floored to even, clamped to 1980-01-01 00:00:00 ..
// 2107-12-31 23:59:58.
FileStamp StampFromTime(std::int64_t secondsSinceEpoch);

// The instant that a stamp stands for. Fields out of range are carried into the next unit.
std::int64_t TimeFromStamp(const FileStamp& stamp);

#endif  // TANDREL_PLATFORM_STAMP_H_
