#include "RSSRetrieverUnit.h"

#include "HttpClient.h"

TRSSRetriever::TRSSRetriever() : HTTPClient(std::make_unique<HttpClient>()) {}

TRSSRetriever::~TRSSRetriever() = default;

void TRSSRetriever::Retrieve(const std::string& URL, Stream& destination)
{
    // Exceptions of the client pass out unchanged; the close runs after a fetch that returned.
    HTTPClient->Get(URL, destination);
    HTTPClient->Disconnect();
}
