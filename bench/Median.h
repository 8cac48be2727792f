#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// The middle of values (the upper one of an even count): what a benchmark reports of repeated
// runs on a shared machine, where one slow run says little.
inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The value that share (0 to 1) of values lie at or below; 0 for none.
inline double Percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}
