#pragma once

#include "TestHook.h"

#include <cstdint>
#include <functional>

// Days since 30 December 1899 00:00 local time; the fraction is the time of day.
using TDateTime = double;

// The current local date-time, from the system clock unless a ClockOverride is active.
TDateTime Now();

// Local calendar date and time to a TDateTime.
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int millisecond = 0);

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (month 1 to 12).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);

// 28 to 31, or 0 for a month outside 1 to 12.
unsigned DaysInMonth(std::int64_t year, unsigned month);

// The clock that Now() reads instead of the system's (tests).
using ClockHook = TestHook<std::function<TDateTime()>, struct ClockHookTag>;
using ClockOverride = ClockHook::Override;
