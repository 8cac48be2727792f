/*
 * Converts calendar dates to day counts and to the TDateTime day fraction, and reads the current
 * local time unless a test clock is installed. EncodeDateTime measures from 1899-12-30 through
 * DaysFromCivil, so both ends of the difference share the same calendar arithmetic.
 */
#include "DateTime.h"

#include <chrono>
#include <ctime>

std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day)
{
    // Counting years from March puts February last, so its leap day needs no special case; January
    // 2000 becomes month index 10 of year 1999.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

unsigned DaysInMonth(std::int64_t year, unsigned month)
{
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : month >= 1 && month <= 12 ? days[month - 1] : 0;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond)
{
    const std::int64_t days =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
        DaysFromCivil(1899, 12, 30);
    const double seconds = hour * 3600.0 + minute * 60.0 + second + millisecond / 1000.0;
    return static_cast<double>(days) + seconds / 86400.0;
}

TDateTime Now()
{
    // An installed clock replaces the system time entirely, milliseconds included.
    if (const auto& clock = ClockHook::Current())
        return clock();
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    // The milliseconds come from the same time point as the seconds, so the two never disagree.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, static_cast<int>(millis));
}
