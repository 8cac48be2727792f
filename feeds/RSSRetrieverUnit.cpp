#include "RSSRetrieverUnit.h"

#include "HttpClient.h"
#include "LocalService.h"

TRSSRetriever::TRSSRetriever() : HTTPClient(std::make_unique<HttpClient>())
{
    // The built-in host is the person's own service: through its socket, or checked.
    HTTPClient->OwnHost = OMBREL_FEED_HOST;
    HTTPClient->OwnSocket = ServiceSocketPath();
}

TRSSRetriever::~TRSSRetriever() = default;

void TRSSRetriever::Retrieve(const std::string& URL, Stream& destination)
{
    // Exceptions of the client pass out unchanged; Get closes its connection itself.
    HTTPClient->Get(URL, destination);
}
