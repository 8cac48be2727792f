/*
 * Owns one libcurl easy handle for as long as the object lives. Construction throws std::bad_alloc
 * when libcurl returns no handle. SetOption and GetInfo pass straight through to libcurl and turn
 * any failing result into an Exception via CheckCurl.
 */
#pragma once

#include "CurlCheck.h"

#include <curl/curl.h>
#include <new>
#include <utility>

// An easy handle, cleaned up with whatever connection it still holds.
class CurlEasy {
public:
    CurlEasy() : handle_(curl_easy_init())
    {
        if (!handle_)
            throw std::bad_alloc();
    }
    ~CurlEasy()
    {
        if (handle_)
            curl_easy_cleanup(handle_);
    }
    // The moved-from object keeps null, which its destructor skips.
    CurlEasy(CurlEasy&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    CurlEasy& operator=(CurlEasy&& other) noexcept
    {
        // Swapping hands this object's old handle to other, which cleans it up when it is
        // destroyed.
        std::swap(handle_, other.handle_);
        return *this;
    }

    CURL* Get() const { return handle_; }

    template <class Value> void SetOption(CURLoption option, Value value)
    {
        CheckCurl(curl_easy_setopt(handle_, option, value));
    }

    template <class Value> void GetInfo(CURLINFO info, Value* value) const
    {
        CheckCurl(curl_easy_getinfo(handle_, info, value));
    }

private:
    CURL* handle_;
};
