#pragma once

#include <curl/curl.h>

// Raises Exception("libcurl: <what went wrong>") for any result but OK.
void CheckCurl(CURLcode code);
void CheckCurl(CURLMcode code);
