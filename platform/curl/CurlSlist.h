#pragma once

#include <curl/curl.h>
#include <new>
#include <string>
#include <utility>

// A list of strings for libcurl (request headers), freed whole.
class CurlSlist {
public:
    CurlSlist() = default;
    ~CurlSlist() { curl_slist_free_all(head_); }
    CurlSlist(CurlSlist&& other) noexcept : head_(std::exchange(other.head_, nullptr)) {}
    CurlSlist& operator=(CurlSlist&& other) noexcept
    {
        std::swap(head_, other.head_);
        return *this;
    }

    // Empty: no list at all, as libcurl takes it for none.
    curl_slist* Get() const { return head_; }

    void Append(const std::string& text)
    {
        curl_slist* grown = curl_slist_append(head_, text.c_str());
        if (!grown)
            throw std::bad_alloc();
        head_ = grown;
    }

private:
    curl_slist* head_ = nullptr;
};
