// Configuration files: one that loads, written out and loaded again, is the same
// configuration; and edited in place, it reads as the configuration it was edited to hold.
#include "AggregatorConfig.h"
#include "ScratchFolder.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace {

std::optional<AggregatorConfig> Load(const char* data, std::size_t size)
{
    std::ofstream("aggregator.toml", std::ios::binary | std::ios::trunc)
        .write(data, static_cast<std::streamsize>(size));
    return LoadAggregatorConfig("aggregator.toml");
}

// The filters that filter something: an entry with no words is none.
std::map<std::string, HeadlineFilterWords> Filtering(const AggregatorConfig& config)
{
    std::map<std::string, HeadlineFilterWords> filters;
    for (const auto& [name, words] : config.filters)
        if (!words.hide.empty() || !words.only.empty())
            filters.emplace(name, words);
    return filters;
}

bool Same(const AggregatorConfig& a, const AggregatorConfig& b)
{
    return a.sources == b.sources && a.refreshInterval == b.refreshInterval &&
           a.maxItems == b.maxItems && a.listenHost == b.listenHost &&
           a.listenPort == b.listenPort && a.markSeen == b.markSeen &&
           Filtering(a) == Filtering(b) && a.notify == b.notify && a.proxy == b.proxy &&
           a.noProxy == b.noProxy;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static ScratchFolder scratch("fuzz-config");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::optional<AggregatorConfig> config;
    try {
        config = Load(reinterpret_cast<const char*>(data), size);
    } catch (const ConfigError&) {
        return 0;
    }
    if (!config)
        std::abort();
    const std::string written = FormatAggregatorConfig(*config);
    try {
        const auto again = Load(written.data(), written.size());
        if (!again || !Same(*config, *again)) {
            std::fprintf(stderr, "fuzz_config: reads back differently:\n%s\n", written.c_str());
            std::abort();
        }
    } catch (const ConfigError& e) {
        std::fprintf(stderr, "fuzz_config: %s\n%s\n", e.what(), written.c_str());
        std::abort();
    }
    // In place: each setting changed, a list reversed and one grown. The edit may refuse a
    // layout it cannot change safely; what it writes must read as what was asked.
    AggregatorConfig changed = *config;
    changed.maxItems = changed.maxItems % maxItemsLimit + 1;
    changed.refreshInterval = changed.refreshInterval < maxRefreshInterval
                                  ? changed.refreshInterval + std::chrono::minutes(1) -
                                        changed.refreshInterval % std::chrono::minutes(1)
                                  : minRefreshInterval;
    std::reverse(changed.sources[0].second.begin(), changed.sources[0].second.end());
    changed.sources[size % changed.sources.size()].second.push_back("https://added.example/");
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string edited;
    try {
        edited = EditAggregatorConfig(text, "aggregator.toml", changed);
    } catch (const ConfigError&) {
        return 0;
    }
    try {
        const auto again = Load(edited.data(), edited.size());
        if (!again || !Same(changed, *again)) {
            std::fprintf(stderr, "fuzz_config: edited differently:\n%s\n", edited.c_str());
            std::abort();
        }
    } catch (const ConfigError& e) {
        std::fprintf(stderr, "fuzz_config: edit unreadable: %s\n%s\n", e.what(), edited.c_str());
        std::abort();
    }
    return 0;
}
