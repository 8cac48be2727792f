#pragma once

#include "Stream.h"

#include <memory>
#include <string>

class HttpClient;

// Fetches one feed over HTTP into a stream.
class TRSSRetriever {
public:
    TRSSRetriever();
    virtual ~TRSSRetriever();

    // GETs URL and writes the response body to destination; raises when the fetch fails.
    virtual void Retrieve(const std::string& URL, Stream& destination);

protected:
    std::unique_ptr<HttpClient> HTTPClient;
};
