// Configuration files: one that loads, written out and loaded again, is the same
// configuration.
#include "AggregatorConfig.h"
#include "ScratchFolder.h"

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
    return 0;
}
