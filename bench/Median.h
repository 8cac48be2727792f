#pragma once

#include <algorithm>
#include <vector>

// The middle of values (the upper one of an even count): what a benchmark reports of repeated
// runs on a shared machine, where one slow run says little.
inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
