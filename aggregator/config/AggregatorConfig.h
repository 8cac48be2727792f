#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct AggregatorConfig {
    // For each of the eight built-in names, in BuiltInFeedNames() order: its upstream feed URLs.
    std::vector<std::pair<std::string, std::vector<std::string>>> sources;
    std::chrono::seconds refreshInterval{15 * 60};
    std::size_t maxItems = 50;
    std::string listenHost = "127.0.0.1";
    std::uint16_t listenPort = 8315;
};

class ConfigError : public std::runtime_error {
    using runtime_error::runtime_error;
};

std::filesystem::path DefaultConfigPath();
std::optional<AggregatorConfig> LoadAggregatorConfig(const std::filesystem::path& file);
