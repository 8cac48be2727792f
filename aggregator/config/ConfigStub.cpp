// Stand-in until the configuration library arrives: reads the few keys the tests write.
#include "AggregatorConfig.h"
#include "OpmlImport.h"
#include "RSSSourcesUnit.h"

#include <cstdlib>
#include <toml++/toml.h>

// For example, with XDG_CONFIG_HOME unset or empty and HOME=/home/u, this gives
// /home/u/.config/ombrel/aggregator.toml; without HOME it starts at /.config.
std::filesystem::path DefaultConfigPath()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    return (config && *config ? std::filesystem::path(config)
                              : std::filesystem::path(home ? home : "/") / ".config") /
           "ombrel" / "aggregator.toml";
}

std::optional<AggregatorConfig> LoadAggregatorConfig(const std::filesystem::path& file)
{
    // A missing file gives nothing rather than an error.
    if (!std::filesystem::exists(file))
        return std::nullopt;
    toml::table root;
    try {
        root = toml::parse_file(file.string());
    } catch (const toml::parse_error& e) {
        // The message reads "path:line:column: description".
        throw ConfigError(file.string() + ":" + std::to_string(e.source().begin.line) + ":" +
                          std::to_string(e.source().begin.column) + ": " +
                          std::string(e.description()));
    }
    AggregatorConfig config;
    // Each absent key takes the same default as the struct's initializer.
    config.refreshInterval = std::chrono::seconds(root["refresh_seconds"].value_or(15 * 60));
    config.maxItems = root["max_items"].value_or(50);
    config.listenHost = root["listen_host"].value_or(std::string("127.0.0.1"));
    config.listenPort = static_cast<std::uint16_t>(root["listen_port"].value_or(8315));
    // One entry per built-in name, in that order, even when the file lists no URLs for it.
    for (const char* name : BuiltInFeedNames()) {
        std::vector<std::string> urls;
        if (const toml::array* list = root["sources"][name].as_array())
            for (const auto& url : *list)
                urls.push_back(url.value_or(std::string()));
        config.sources.emplace_back(name, std::move(urls));
    }
    return config;
}

// Every call raises ConfigError and writes nothing.
void ImportOpml(const std::filesystem::path&, const std::filesystem::path&, bool, std::ostream&)
{
    throw ConfigError("OPML import is not built yet");
}
