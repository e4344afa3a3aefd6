#pragma once
// The age test of the network cache file, as plain arithmetic on the platform's date-time value
// so that it can be checked without a file system or a clock.
#include <cstdint>
#include <optional>

// Days since 30 December 1899; the time of day is the fraction.
using TDateTime = double;

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond);
// A date and time in the two-second format of the file system's local time stamps: date bits
// 0-4 day, 5-8 month, 9-15 years since 1980; time bits 0-4 seconds halved, 5-10 minute,
// 11-15 hour. No value for a field out of range.
std::optional<TDateTime> DosDateTimeToDateTime(uint16_t dosDate, uint16_t dosTime);
// Whole minutes between two date-times, whichever comes first: |now - then| in days times 1440,
// in double precision, truncated toward zero.
double MinutesBetween(TDateTime now, TDateTime then);
// The cache is stale once its age in whole minutes reaches the interval.
bool IsAgeStale(TDateTime now, TDateTime fileTime, int32_t intervalMinutes);
