#pragma once

#include "Headline.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Longest title and description kept of an upstream item, in characters.
inline constexpr std::size_t maxTitleCharacters = 1000;
inline constexpr std::size_t maxDescriptionCharacters = 4000;

// The headlines of an upstream feed document: RSS 0.9x, 1.0 or 2.0, or Atom 1.0 or 0.3, in
// upstream order, as plain text with links made absolute against feedUrl (the address it came
// from) and xml:base; a link that is not http or https is left out.
// charset is what the HTTP reply declared: after a byte-order mark it leads, and the document's
// declaration is tried when the document does not read in it. A document that is not
// well-formed is read as a browser would show it. Raises Exception with a message for the
// status page when the document is no feed.
Headlines ReadFeed(const std::string& bytes, const std::string& feedUrl,
                   const std::string& charset = {});

// The feed's own title (of its channel or feed element) and its headlines, as ReadFeed reads
// them: the first maxHeadlines of them. A document that is not well-formed XML is read as a
// browser would show it, when that finds a feed; repaired then says so.
struct FeedContents {
    std::string title;
    Headlines headlines;
    bool repaired = false;
};
FeedContents ReadFeedContents(const std::string& bytes, const std::string& feedUrl,
                              const std::string& charset = {}, std::size_t maxHeadlines = SIZE_MAX);

// Whether bytes are an HTML page rather than a feed: the first thing in it, after comments and
// the like, is an HTML document type or an html, head or body element.
bool IsHtmlPage(const std::string& bytes);
