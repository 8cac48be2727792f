#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// A refresh interval as the configuration file writes it: "15m", "90s", "1h30m".
std::string FormatInterval(std::chrono::seconds interval);

// "15m", "90s", "1h30m": digits and a unit, s, m or h, one or more times; nullopt otherwise.
std::optional<std::chrono::seconds> ParseInterval(std::string_view text);
