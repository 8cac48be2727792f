// Link resolution: base and target on two lines. The result names no "." or ".." segment,
// and a resolved web address resolves to itself.
#include "Url.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string_view PathOf(std::string_view url)
{
    const auto start = url.find("://");
    if (start == std::string_view::npos)
        return {};
    const auto path = url.find('/', start + 3);
    if (path == std::string_view::npos)
        return {};
    const auto end = url.find_first_of("?#", path);
    return url.substr(path, end == std::string_view::npos ? url.size() - path : end - path);
}

bool HasDotSegment(std::string_view path)
{
    const auto endsWith = [&](std::string_view tail) {
        return path.size() >= tail.size() && path.substr(path.size() - tail.size()) == tail;
    };
    return path.find("/./") != std::string_view::npos ||
           path.find("/../") != std::string_view::npos || endsWith("/.") || endsWith("/..");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string_view base = input.substr(0, newline);
    const std::string_view target =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    const std::string resolved = ResolveUrl(base, target);
    const std::string scheme = UrlScheme(resolved);
    if (scheme != "http" && scheme != "https")
        return 0;
    // Only a path below an authority is checked: "?" and "#" in the authority hide it.
    const std::string_view afterScheme = std::string_view(resolved).substr(scheme.size() + 1);
    if (afterScheme.substr(0, 2) != "//" ||
        afterScheme.find_first_of("?#") < std::min(afterScheme.find('/', 2), afterScheme.size()))
        return 0;
    if (HasDotSegment(PathOf(resolved)))
        std::abort();
    // An empty reference is the base without its fragment.
    if (ResolveUrl(base, resolved) != resolved ||
        ResolveUrl(resolved, "") != resolved.substr(0, resolved.find('#')))
        std::abort();
    return 0;
}
