/*
 * Turns a failed libcurl easy or multi result into an Exception that carries libcurl's own text
 * for the code.
 */
#include "CurlCheck.h"

#include "Exception.h"

#include <string>

void CheckCurl(CURLcode code)
{
    if (code != CURLE_OK)
        throw Exception(std::string("libcurl: ") + curl_easy_strerror(code));
}

void CheckCurl(CURLMcode code)
{
    if (code != CURLM_OK)
        throw Exception(std::string("libcurl: ") + curl_multi_strerror(code));
}
