// Subscription lists: an import that succeeds writes a configuration that loads back with
// the feeds it reported.
#include "AggregatorConfig.h"
#include "OpmlImport.h"
#include "ScratchFolder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static ScratchFolder scratch("fuzz-opml");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::ofstream("subscriptions.opml", std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // The input overwrites the list, and the old configuration is removed, so a run cannot load a
    // file written by an earlier input.
    std::filesystem::remove("aggregator.toml");
    std::ostringstream report;
    try {
        ImportOpml("subscriptions.opml", "aggregator.toml", true, report);
    } catch (const ConfigError&) {
        // A ConfigError from the import is an accepted outcome; only a configuration written after
        // a successful import must hold up.
        return 0;
    }
    std::size_t feeds = 0;
    try {
        const auto config = LoadAggregatorConfig("aggregator.toml");
        if (!config)
            std::abort();
        for (const auto& source : config->sources)
            feeds += source.second.size();
    } catch (const ConfigError& e) {
        std::fprintf(stderr, "fuzz_opml: the written configuration does not load: %s\n", e.what());
        std::abort();
    }
    // The report must state the count just loaded back: for example, 3 feeds across all sources
    // must appear as ": 3 feed(s), ".
    if (report.str().find(": " + std::to_string(feeds) + " feed(s), ") == std::string::npos)
        std::abort();
    return 0;
}
