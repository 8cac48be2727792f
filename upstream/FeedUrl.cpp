#include "FeedUrl.h"

#include <memory>

#include <curl/curl.h>

namespace {

struct UrlRelease {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};

std::optional<std::string> Part(CURLU* url, CURLUPart what)
{
    char* text = nullptr;
    if (curl_url_get(url, what, &text, 0) != CURLUE_OK)
        return std::nullopt;
    const std::unique_ptr<char, CurlFree> owned(text);
    return std::string(text);
}

} // namespace

std::optional<std::string> NormalizedFeedUrl(const std::string& url)
{
    // The same parser as the fetch, so that what passes here is what will be asked for.
    const std::unique_ptr<CURLU, UrlRelease> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    const auto scheme = Part(parsed.get(), CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https"))
        return std::nullopt;
    auto host = Part(parsed.get(), CURLUPART_HOST);
    if (!host || host->empty())
        return std::nullopt;
    for (char& c : *host)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (curl_url_set(parsed.get(), CURLUPART_HOST, host->c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    return Part(parsed.get(), CURLUPART_URL);
}
