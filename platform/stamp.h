// Conversion between seconds since 1970-01-01 00:00:00 UTC and the packed DOS date and time.
// Stamps are taken in UTC, so no time zone or daylight-saving change can shift them; only the
// wall clock of a FAT file system without a zone is read in this machine's local time (the
// C library's, by the process's TZ: the zone the user's computer shows), as the PCs that
// write such disks write it.
#ifndef TANDREL_PLATFORM_STAMP_H_
#define TANDREL_PLATFORM_STAMP_H_

#include <cstdint>

#include "platform/file_system.h"

// The stamp of an instant: seconds floored to even, clamped to 1980-01-01 00:00:00 ..
// 2107-12-31 23:59:58.
FileStamp StampFromTime(std::int64_t secondsSinceEpoch);

// The instant that a stamp stands for. Fields out of range are carried into the next unit.
std::int64_t TimeFromStamp(const FileStamp& stamp);

// The most instants a stamp can stand for (see StampInstants).
constexpr int kMaxStampInstants = 4;

// The instants, in seconds since 1970 floored to even, ascending and without repeats, that a
// stamp read by `clock` can stand for; returns how many were stored in `instants`. A stamp of
// an instant stands for that one. A wall clock stands for its readings as local time by the
// zone's rules for that date (two in the hour repeated when daylight-saving time ends, and
// where the clock falls in the hour skipped when it begins, the readings by the offsets on
// either side) and for the mount's own reading (what a program writing through the mount
// meant).
int StampInstants(const FileStamp& stamp, const StampClock& clock, std::int64_t* instants);

// The earliest reading of `wallClock` as local time.
std::int64_t LocalReading(const FileStamp& wallClock);

// The local wall clock of an instant.
FileStamp LocalWallClock(std::int64_t secondsSinceEpoch);

#endif  // TANDREL_PLATFORM_STAMP_H_
