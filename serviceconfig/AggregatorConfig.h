#pragma once

#include "ConfigError.h"
#include "FeedUrl.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The words that hide a name's headlines, or that its headlines must hold one of.
struct HeadlineFilterWords {
    std::vector<std::string> hide;
    std::vector<std::string> only; // empty: every headline not hidden
    bool operator==(const HeadlineFilterWords& other) const
    {
        return hide == other.hide && only == other.only;
    }
};

// What the service is told by its configuration file; a missing setting keeps its default.
struct AggregatorConfig {
    // For each of the eight built-in names, in BuiltInFeedNames() order: its upstream feed URLs,
    // as NormalizedFeedUrl gives them (or the FeedUrlReader that ParseAggregatorConfig was given).
    std::vector<std::pair<std::string, std::vector<std::string>>> sources;
    std::chrono::seconds refreshInterval{15 * 60};
    std::size_t maxItems = 50;
    // Without brackets, also for an IPv6 address ("::1").
    std::string listenHost = "127.0.0.1";
    std::uint16_t listenPort = 8315;
    // Serve a separator headline between what is new since the last answer and what it held.
    bool markSeen = true;
    // By name; a name without an entry, or with empty lists, is not filtered.
    std::map<std::string, HeadlineFilterWords> filters;
    // Names whose new headlines bring a desktop notification, in BuiltInFeedNames() order.
    std::vector<std::string> notify;
    // Where upstream fetches go through; empty: the environment's http_proxy and its kin.
    std::string proxy;
    // Hosts fetched directly despite proxy (used only with proxy).
    std::vector<std::string> noProxy;
};

// Limits a file is held to.
inline constexpr std::chrono::seconds minRefreshInterval{60};
inline constexpr std::chrono::seconds maxRefreshInterval{24 * 60 * 60};
inline constexpr std::size_t maxItemsLimit = 1000;

// Sets listenHost and, when text names one, listenPort from "host", "host:port" or
// "[v6-address]:port"; ConfigError saying what is wrong otherwise.
void SetListenAddress(AggregatorConfig& config, const std::string& text);

// $XDG_CONFIG_HOME/ombrel/aggregator.toml, else ~/.config/ombrel/aggregator.toml.
std::filesystem::path DefaultConfigPath();

// Reads a feed URL of the file: the URL to keep, or nullopt when it is not an http or https URL.
using FeedUrlReader = std::function<std::optional<std::string>(const std::string& url)>;

// The file's text; nullopt if the file does not exist. Raises ConfigError on a file that cannot
// be read.
std::optional<std::string> ReadAggregatorConfigText(const std::filesystem::path& file);

// The configuration in text, read from the file named name, its feed URLs read by readUrl; a URL
// that readUrl refuses stays as written, for the service to report against its feed. Raises
// ConfigError on anything else wrong. Every name is in sources, with an empty list when the
// file names none. A program that must show the file before libcurl is loaded reads the URLs as
// written at first and parses the same text again once it is.
AggregatorConfig ParseAggregatorConfig(const std::string& text, const std::string& name,
                                       const FeedUrlReader& readUrl = NormalizedFeedUrl);

// Both steps: nullopt if the file does not exist. Here, not in the library, so that a program
// that never calls it does not link libcurl for NormalizedFeedUrl.
inline std::optional<AggregatorConfig> LoadAggregatorConfig(const std::filesystem::path& file)
{
    const auto text = ReadAggregatorConfigText(file);
    if (!text)
        return std::nullopt;
    return ParseAggregatorConfig(*text, file.string());
}

// The configuration as a file LoadAggregatorConfig reads back. notes, when given, holds one
// entry per name (in sources order), written as comment lines above that name.
std::string FormatAggregatorConfig(const AggregatorConfig& config,
                                   const std::vector<std::string>& notes = {});

// "host:port" at which the person's own programs reach the service this configuration sets up:
// the listen address, loopback for a wildcard one, brackets around IPv6.
std::string OwnServiceAuthority(const AggregatorConfig& config);

// text, a file that ParseAggregatorConfig reads with readUrl, changed to hold config: only the
// settings whose value differs are written, each in place, so that everything else in the file
// stays as it was (see ConfigEditor); feeds that stay keep their spelling. Raises ConfigError
// when text cannot be read or a value cannot be changed in place.
std::string EditAggregatorConfig(const std::string& text, const std::string& name,
                                 const AggregatorConfig& config,
                                 const FeedUrlReader& readUrl = NormalizedFeedUrl);

enum class ConfigSave { Saved, ChangedOnDisk };

// Writes text to file (atomically, through a symbolic link, keeping the file's permissions, but
// readable by its owner alone when it holds a proxy password, as is the backup that holds one),
// provided the file still holds read, the text it held when it was read (nullopt: it did not
// exist); the file it replaces is kept as BackupPath(file), one backup. ChangedOnDisk, and
// nothing written, when another program has changed the file since. Raises ConfigError when
// the file cannot be read or written.
ConfigSave SaveAggregatorConfig(const std::filesystem::path& file,
                                const std::optional<std::string>& read, const std::string& text);

// FILE.bak.
std::filesystem::path BackupPath(const std::filesystem::path& file);

// Keeps a copy of a file that is about to be replaced without being read (it cannot be), as
// FILE.unreadable-DATE-TIME, which nothing overwrites later; its path, or an empty path when
// there is no file. Raises ConfigError when the copy cannot be made.
std::filesystem::path SetAsideConfig(const std::filesystem::path& file);
