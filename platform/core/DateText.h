#pragma once

#include <cstdint>
#include <optional>
#include <string>

// A feed date (RFC 822 as in RSS, or RFC 3339 and ISO 8601 as in Atom and Dublin Core), as
// seconds since 1970-01-01 UTC; nothing when it is neither or names a time that never was.
std::optional<std::int64_t> ParseFeedDate(const std::string& text);

// An HTTP date or a number of seconds (Retry-After), as seconds from now.
std::optional<std::int64_t> ParseRetryAfter(const std::string& text, std::int64_t now);

// "2024-05-01 12:30:00 UTC".
std::string FormatUtc(std::int64_t seconds);
