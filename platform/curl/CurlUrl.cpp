/*
 * Wraps a libcurl URL handle. Set hands text to libcurl and reports only whether libcurl accepted
 * it. Get copies a part into a std::string and releases libcurl's allocation.
 */
#include "CurlUrl.h"

#include <memory>
#include <new>
#include <utility>

namespace {

// Deleter that releases strings returned by curl_url_get through curl_free.
struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};

} // namespace

CurlUrl::CurlUrl() : handle_(curl_url())
{
    if (!handle_)
        throw std::bad_alloc();
}

CurlUrl::~CurlUrl()
{
    if (handle_)
        curl_url_cleanup(handle_);
}

CurlUrl::CurlUrl(CurlUrl&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

CurlUrl& CurlUrl::operator=(CurlUrl&& other) noexcept
{
    std::swap(handle_, other.handle_);
    return *this;
}

bool CurlUrl::Set(CURLUPart part, const std::string& text)
{
    // Flags 0 selects libcurl's default parsing, and every error code reads as false.
    return curl_url_set(handle_, part, text.c_str(), 0) == CURLUE_OK;
}

std::optional<std::string> CurlUrl::Get(CURLUPart part) const
{
    char* text = nullptr;
    if (curl_url_get(handle_, part, &text, 0) != CURLUE_OK)
        return std::nullopt;
    // Owning the string before the copy is made means it is freed even if building the std::string
    // throws.
    const std::unique_ptr<char, CurlFree> owned(text);
    return std::string(text);
}
