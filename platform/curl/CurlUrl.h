#pragma once

#include <curl/curl.h>
#include <optional>
#include <string>

// A URL as libcurl parses it, so that what is checked is what a transfer will ask for.
class CurlUrl {
public:
    CurlUrl();
    ~CurlUrl();
    CurlUrl(CurlUrl&& other) noexcept;
    CurlUrl& operator=(CurlUrl&& other) noexcept;

    // Whether libcurl took text as the part (a whole URL for CURLUPART_URL).
    bool Set(CURLUPart part, const std::string& text);
    // The part, or nothing when the URL has none or libcurl cannot give it.
    std::optional<std::string> Get(CURLUPart part) const;

private:
    CURLU* handle_;
};
