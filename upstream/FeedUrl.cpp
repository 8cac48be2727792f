#include "FeedUrl.h"

#include "CurlUrl.h"

std::optional<std::string> NormalizedFeedUrl(const std::string& url)
{
    // The same parser as the fetch, so that what passes here is what will be asked for.
    CurlUrl parsed;
    if (!parsed.Set(CURLUPART_URL, url))
        return std::nullopt;
    const auto scheme = parsed.Get(CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https"))
        return std::nullopt;
    auto host = parsed.Get(CURLUPART_HOST);
    if (!host || host->empty())
        return std::nullopt;
    for (char& c : *host)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (!parsed.Set(CURLUPART_HOST, *host))
        return std::nullopt;
    return parsed.Get(CURLUPART_URL);
}
