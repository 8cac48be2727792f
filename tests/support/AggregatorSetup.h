#pragma once

#include "Aggregator.h"
#include "BuiltInFeedNames.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

// Every built-in name, with the upstreams given for some of them.
inline AggregatorConfig Config(const std::map<std::string, std::vector<std::string>>& upstreams)
{
    AggregatorConfig config;
    for (const char* name : BuiltInFeedNames()) {
        const auto found = upstreams.find(name);
        config.sources.emplace_back(name, found == upstreams.end() ? std::vector<std::string>()
                                                                   : found->second);
    }
    return config;
}

// Retries and limits short enough for a test to see them at work.
inline Aggregator::Timing QuickTiming()
{
    using namespace std::chrono_literals;
    Aggregator::Timing timing;
    timing.firstRetry = 50ms;
    timing.limits.connectTimeout = 2000ms;
    timing.limits.transferTimeout = 5000ms;
    timing.limits.stallTimeout = 3s;
    timing.limits.maxBodyBytes = 256 * 1024;
    return timing;
}
