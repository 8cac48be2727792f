/*
 * Finds the feed links that an HTML page announces. It searches a lowered copy for "<link"
 * case-insensitively, but reads the attributes from the original text at the same positions, so
 * values keep their case. Attributes parses one tag's name=value pairs up to its ">". A link is
 * kept when its rel holds the token alternate and its type is RSS, Atom or RDF. href and title
 * have their entities decoded, and a repeated href is dropped.
 */
#include "AlternateLinks.h"

#include "HtmlText.h"
#include "Text.h"

#include <algorithm>
#include <map>

namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The attributes of the tag whose name ends at position, up to its ">"; position is left after
// it.
std::map<std::string, std::string> Attributes(const std::string& html, std::size_t& position)
{
    // A repeated attribute keeps its first value, because emplace does not overwrite. An attribute
    // with no "=" gets an empty value.
    std::map<std::string, std::string> attributes;
    std::size_t i = position;
    while (i < html.size() && html[i] != '>') {
        if (IsSpace(html[i]) || html[i] == '/') {
            ++i;
            continue;
        }
        const std::size_t nameStart = i;
        while (i < html.size() && !IsSpace(html[i]) && html[i] != '=' && html[i] != '>' &&
               html[i] != '/')
            ++i;
        const std::string name = LowerAscii(html.substr(nameStart, i - nameStart));
        while (i < html.size() && IsSpace(html[i]))
            ++i;
        std::string value;
        if (i < html.size() && html[i] == '=') {
            ++i;
            while (i < html.size() && IsSpace(html[i]))
                ++i;
            // A quote that is never closed runs the value to the end of the text.
            if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                const char quote = html[i++];
                const std::size_t end = html.find(quote, i);
                const std::size_t stop = end == std::string::npos ? html.size() : end;
                value = html.substr(i, stop - i);
                i = end == std::string::npos ? stop : stop + 1;
            } else {
                // An unquoted value stops only at white space or ">", so in <link href=/feed/> the
                // href is "/feed/".
                const std::size_t valueStart = i;
                while (i < html.size() && !IsSpace(html[i]) && html[i] != '>')
                    ++i;
                value = html.substr(valueStart, i - valueStart);
            }
        }
        if (!name.empty())
            attributes.emplace(name, value);
    }
    position = i;
    return attributes;
}

// Splits list on white space. The i > start check stops trailing blanks from matching as an empty
// token. For example, "alternate stylesheet" holds "alternate".
bool HasToken(const std::string& list, const std::string& token)
{
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && IsSpace(list[i]))
            ++i;
        const std::size_t start = i;
        while (i < list.size() && !IsSpace(list[i]))
            ++i;
        if (list.compare(start, i - start, token) == 0 && i > start)
            return true;
    }
    return false;
}

bool IsFeedType(std::string type)
{
    // Everything from the first ";" on is dropped and the rest is lowered, so
    // "Application/RSS+XML; charset=utf-8" still matches.
    type = CollapseWhiteSpace(LowerAscii(type.substr(0, type.find(';'))));
    return type == "application/rss+xml" || type == "application/atom+xml" ||
           type == "application/rdf+xml";
}

} // namespace

std::vector<AlternateLink> AlternateLinks(const std::string& html)
{
    const std::string lower = LowerAscii(html);
    std::vector<AlternateLink> links;
    for (std::size_t at = lower.find("<link"); at != std::string::npos;
         at = lower.find("<link", at)) {
        // Skips the five characters of "<link". The next character must be white space or "/", so
        // a tag such as "<linkage" is passed over.
        std::size_t position = at + 5;
        if (position < lower.size() && !IsSpace(lower[position]) && lower[position] != '/') {
            at = position;
            continue;
        }
        const auto attributes = Attributes(html, position);
        // The next search resumes at the tag's ">", not inside its attributes.
        at = position;
        const auto rel = attributes.find("rel");
        const auto type = attributes.find("type");
        const auto href = attributes.find("href");
        if (rel == attributes.end() || type == attributes.end() || href == attributes.end() ||
            !HasToken(LowerAscii(rel->second), "alternate") || !IsFeedType(type->second))
            continue;
        AlternateLink link{HtmlToPlainText(href->second), {}};
        if (const auto title = attributes.find("title"); title != attributes.end())
            link.title = HtmlToPlainText(title->second);
        // An empty href is dropped. For a repeated href the first link, and so its title, is kept.
        if (!link.href.empty() &&
            std::none_of(links.begin(), links.end(),
                         [&](const AlternateLink& earlier) { return earlier.href == link.href; }))
            links.push_back(std::move(link));
    }
    return links;
}
