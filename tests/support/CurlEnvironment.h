#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

// libcurl's global set-up around all of a test program's tests, as the service's main does it
// before any thread starts.
class CurlEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(CURLE_OK, curl_global_init(CURL_GLOBAL_DEFAULT)); }
    void TearDown() override { curl_global_cleanup(); }
};

inline const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);
