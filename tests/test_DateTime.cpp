/*
 * Checks that EncodeDateTime counts days from 30 December 1899, with hours as a fraction:
 * 2000-01-01 at 12 gives 36526.5. Also checks that ClockOverride replaces Now only within its
 * scope.
 */
#include "DateTime.h"

#include <cmath>
#include <gtest/gtest.h>

TEST(DateTime, EncodesDaysSinceTheEpochOf1899)
{
    EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 30), 0.0);
    EXPECT_DOUBLE_EQ(EncodeDateTime(1900, 1, 1), 2.0);
    EXPECT_DOUBLE_EQ(EncodeDateTime(2000, 1, 1, 12), 36526.5);
    EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 29), -1.0);
}

TEST(DateTime, ClockOverrideIsRestored)
{
    const TDateTime before = Now();
    {
        ClockOverride fixed([] { return 42.25; });
        EXPECT_EQ(Now(), 42.25);
    }
    EXPECT_LT(std::fabs(Now() - before), 1.0);
}
