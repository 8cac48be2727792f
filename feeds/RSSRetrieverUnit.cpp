#include "RSSRetrieverUnit.h"

#include "HttpClient.h"

TRSSRetriever::TRSSRetriever() : HTTPClient(std::make_unique<HttpClient>()) {}

TRSSRetriever::~TRSSRetriever() = default;

void TRSSRetriever::Retrieve(const std::string& URL, Stream& destination)
{
    // Exceptions of the client pass out unchanged; Get closes its connection itself.
    HTTPClient->Get(URL, destination);
}
