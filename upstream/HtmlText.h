#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Text of an HTML fragment as a reader sees it: tags removed (scripts and styles with their
// content), entities decoded, white space collapsed.
std::string HtmlToPlainText(const std::string& html);

// A title as a reader sees it: as HtmlToPlainText, except that only whole tags of HTML
// elements are tags; any other '<' is text ("Vector<int>", "if a <b").
std::string TitleToPlainText(const std::string& title);

// Whether an element of that name (in lower case) breaks the line in a browser, so that the
// words on either side stay apart.
bool BreaksText(std::string_view name);

// At most maxCharacters code points, an ellipsis in place of what was cut.
std::string Abbreviate(const std::string& text, std::size_t maxCharacters);

// A feed date (RFC 822 as in RSS, or RFC 3339 and ISO 8601 as in Atom and Dublin Core), as
// seconds since 1970-01-01 UTC; nothing when it is neither or names a time that never was.
std::optional<std::int64_t> ParseFeedDate(const std::string& text);

// An HTTP date or a number of seconds (Retry-After), as seconds from now.
std::optional<std::int64_t> ParseRetryAfter(const std::string& text, std::int64_t now);

// "2024-05-01 12:30:00 UTC".
std::string FormatUtc(std::int64_t seconds);

// Text made safe inside HTML or XML content and attribute values; what XML 1.0 does not allow
// (control characters, U+FFFE, ill-formed UTF-8) becomes U+FFFD.
std::string EscapeMarkup(const std::string& text);
