/*
 * Resolves a URI reference against a base. Split cuts each into scheme, authority, path, query and
 * fragment, and ResolveUrl takes each part from the target or the base. Merge and
 * RemoveDotSegments build the path before the parts are joined again. UrlScheme decides what
 * counts as a scheme, and FormatAuthority writes a host and port.
 */
#include "Url.h"

#include "Text.h"

#include <algorithm>
#include <optional>

namespace {

bool IsAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The five parts of a URI reference; an absent part differs from an empty one.
struct Reference {
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

Reference Split(std::string_view text)
{
    Reference parts;
    if (const std::size_t length = UrlScheme(text).size(); length > 0) {
        parts.scheme = text.substr(0, length);
        text.remove_prefix(length + 1);
    }
    if (const auto hash = text.find('#'); hash != std::string_view::npos) {
        parts.fragment = text.substr(hash + 1);
        text = text.substr(0, hash);
    }
    if (const auto question = text.find('?'); question != std::string_view::npos) {
        parts.query = text.substr(question + 1);
        text = text.substr(0, question);
    }
    if (text.substr(0, 2) == "//") {
        const auto end = std::min(text.find('/', 2), text.size());
        parts.authority = text.substr(2, end - 2);
        text.remove_prefix(end);
    }
    parts.path = text;
    return parts;
}

void RemoveLastSegment(std::string& out)
{
    const auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
}

// Each character moves or goes once, so a hostile path costs linear time.
std::string RemoveDotSegments(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    // "/a/b/../c/./d" gives "/a/c/d": /../ removes /b from out, and /./ is skipped.
    while (!in.empty()) {
        if (in.substr(0, 3) == "../") {
            in.remove_prefix(3);
        } else if (in.substr(0, 2) == "./" || in.substr(0, 3) == "/./") {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.substr(0, 4) == "/../") {
            in.remove_prefix(3);
            RemoveLastSegment(out);
        } else if (in == "/..") {
            in = "/";
            RemoveLastSegment(out);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            const auto end = std::min(in.find('/', 1), in.size());
            out.append(in.substr(0, end));
            in.remove_prefix(end);
        }
    }
    return out;
}

std::string Merge(const Reference& base, std::string_view path)
{
    if (base.authority && base.path.empty())
        return "/" + std::string(path);
    // Otherwise the base path is kept up to its last slash, so base /a/b with c gives /a/c.
    const auto slash = base.path.rfind('/');
    return std::string(slash == std::string_view::npos ? std::string_view()
                                                       : base.path.substr(0, slash + 1)) +
           std::string(path);
}

} // namespace

std::string UrlScheme(std::string_view url)
{
    // A scheme starts with a letter and ends at the first colon; any other character before it, or
    // no colon at all, means none. "Mailto:x" gives "mailto", and "a/b:c" gives none.
    if (url.empty() || !IsAsciiLetter(url[0]))
        return {};
    for (std::size_t i = 1; i < url.size(); ++i) {
        const char c = url[i];
        if (c == ':')
            return LowerAscii(std::string(url.substr(0, i)));
        if (!IsAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return {};
    }
    return {};
}

std::string ResolveUrl(std::string_view base, std::string_view target)
{
    const Reference b = Split(base);
    const Reference r = Split(target);
    std::optional<std::string_view> scheme = r.scheme ? r.scheme : b.scheme;
    std::optional<std::string_view> authority = b.authority;
    std::optional<std::string_view> query = r.query;
    std::string path;
    // A target with its own scheme or authority keeps its own authority, path and query; the
    // scheme comes from the base only when the target has none.
    if (r.scheme || r.authority) {
        authority = r.authority;
        path = RemoveDotSegments(r.path);
    } else if (r.path.empty()) {
        path = RemoveDotSegments(b.path);
        if (!r.query)
            query = b.query;
    } else if (r.path[0] == '/') {
        path = RemoveDotSegments(r.path);
    } else {
        path = RemoveDotSegments(Merge(b, r.path));
    }

    std::string out;
    out.reserve(base.size() + target.size());
    if (scheme)
        out.append(*scheme).append(":");
    if (authority)
        out.append("//").append(*authority);
    out += path;
    if (query)
        out.append("?").append(*query);
    // The fragment always comes from the target, never from the base.
    if (r.fragment)
        out.append("#").append(*r.fragment);
    return out;
}

std::string FormatAuthority(std::string_view host, std::uint16_t port)
{
    // A colon in host marks an IPv6 address, which needs brackets: "::1" and 8080 give
    // "[::1]:8080".
    const bool bracketed = host.find(':') != std::string_view::npos;
    return (bracketed ? "[" + std::string(host) + "]" : std::string(host)) + ":" +
           std::to_string(port);
}
