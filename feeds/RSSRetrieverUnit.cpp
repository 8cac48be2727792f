#include "RSSRetrieverUnit.h"

#include "Exception.h"

class HttpClient {};

TRSSRetriever::TRSSRetriever() : HTTPClient(std::make_unique<HttpClient>()) {}

TRSSRetriever::~TRSSRetriever() = default;

void TRSSRetriever::Retrieve(const std::string&, Stream&)
{
    throw Exception("HTTP retrieval is not built yet");
}
