/*
 * Owns one libcurl multi handle. Construction throws std::bad_alloc when libcurl returns none, and
 * SetOption reports any failing result as an Exception via CheckCurl.
 */
#pragma once

#include "CurlCheck.h"

#include <curl/curl.h>
#include <new>
#include <utility>

// A multi handle. Its easy handles must be removed before it goes, and outlive it.
class CurlMulti {
public:
    CurlMulti() : handle_(curl_multi_init())
    {
        if (!handle_)
            throw std::bad_alloc();
    }
    ~CurlMulti()
    {
        if (handle_)
            curl_multi_cleanup(handle_);
    }
    // The moved-from object keeps null, so its destructor does nothing.
    CurlMulti(CurlMulti&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    CurlMulti& operator=(CurlMulti&& other) noexcept
    {
        // This object's previous handle goes to other and is cleaned up when other is destroyed.
        std::swap(handle_, other.handle_);
        return *this;
    }

    CURLM* Get() const { return handle_; }

    template <class Value> void SetOption(CURLMoption option, Value value)
    {
        CheckCurl(curl_multi_setopt(handle_, option, value));
    }

private:
    CURLM* handle_;
};
