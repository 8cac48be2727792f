#pragma once

#include "TestHook.h"

#include <functional>

// Days since 30 December 1899 00:00 local time; the fraction is the time of day.
using TDateTime = double;

// The current local date-time, from the system clock unless a ClockOverride is active.
TDateTime Now();

// Local calendar date and time to a TDateTime.
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int millisecond = 0);

// The clock that Now() reads instead of the system's (tests).
using ClockHook = TestHook<std::function<TDateTime()>, struct ClockHookTag>;
using ClockOverride = ClockHook::Override;
