#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Text of an HTML fragment as a reader sees it: tags removed (scripts and styles with their
// content), entities decoded, white space collapsed.
std::string HtmlToPlainText(const std::string& html);

// Runs of white space become one blank, none at either end; control characters count as
// white space.
std::string CollapseWhiteSpace(const std::string& text);

// At most maxCharacters code points, an ellipsis in place of what was cut.
std::string Abbreviate(const std::string& text, std::size_t maxCharacters);

// A feed date (RFC 822 as in RSS, or RFC 3339 as in Atom and Dublin Core), as seconds since
// 1970-01-01 UTC; nothing when it is neither.
std::optional<std::int64_t> ParseFeedDate(const std::string& text);

// An HTTP date or a number of seconds (Retry-After), as seconds from now.
std::optional<std::int64_t> ParseRetryAfter(const std::string& text, std::int64_t now);

// "2024-05-01 12:30:00 UTC".
std::string FormatUtc(std::int64_t seconds);

// Text made safe inside HTML or XML content and attribute values.
std::string EscapeMarkup(const std::string& text);
