#include "plugin/NetImageAge.h"
#include <cmath>

namespace {

constexpr double MillisecondsPerDay = 86400000.0;

// Days from 1 March of year 0 in the proleptic Gregorian calendar, shifted so that the year
// starts in March and the leap day comes last.
constexpr int64_t CivilDays(int64_t year, int64_t month, int64_t day)
{
    year -= month <= 2 ? 1 : 0;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t yearOfEra = year - era * 400;
    int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra;
}

constexpr int64_t DateTimeEpoch = CivilDays(1899, 12, 30);

constexpr bool IsLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr int DaysInMonth(int year, int month)
{
    constexpr int days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

} // namespace

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond)
{
    double days = static_cast<double>(CivilDays(year, month, day) - DateTimeEpoch);
    double milliseconds = ((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond;
    return days + milliseconds / MillisecondsPerDay;
}

std::optional<TDateTime> DosDateTimeToDateTime(uint16_t dosDate, uint16_t dosTime)
{
    int day = dosDate & 0x1F;
    int month = (dosDate >> 5) & 0x0F;
    int year = 1980 + (dosDate >> 9);
    int second = (dosTime & 0x1F) * 2;
    int minute = (dosTime >> 5) & 0x3F;
    int hour = dosTime >> 11;
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    return EncodeDateTime(year, month, day, hour, minute, second, 0);
}

double MinutesBetween(TDateTime now, TDateTime then)
{
    // The x87 unit would keep the product in extended precision; the age is defined on the
    // double, so it is stored as one before truncating.
    volatile double minutes = std::fabs(now - then) * 1440.0;
    return std::trunc(minutes);
}

bool IsAgeStale(TDateTime now, TDateTime fileTime, int32_t intervalMinutes)
{
    return MinutesBetween(now, fileTime) >= static_cast<double>(intervalMinutes);
}
