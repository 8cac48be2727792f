/*
 * Maps a finished fetch to a FeedProblem kind, and each kind to the short name the status document
 * uses.
 */
#include "FeedProblem.h"

#include <curl/curl.h>

FeedProblem ProblemOf(const FetchResult& result)
{
    // The order of checks sets precedence: a refused local redirect wins over any status, and 407
    // and 404/410 over the general rule that any status of 300 or more is HttpError.
    if (result.localTarget)
        return FeedProblem::LocalTarget;
    if (result.status == 407)
        return FeedProblem::ProxyAuth;
    if (result.status == 404 || result.status == 410)
        return FeedProblem::NotFound;
    if (result.status >= 300)
        return FeedProblem::HttpError;
    // Only a status below 300 reaches the transfer code; a clean transfer then gives Other, and a
    // code not listed here counts as HttpError.
    switch (static_cast<CURLcode>(result.transferCode)) {
    case CURLE_OK:
        return FeedProblem::Other;
    case CURLE_OPERATION_TIMEDOUT:
        return FeedProblem::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return FeedProblem::CannotConnect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return FeedProblem::Certificate;
    default:
        return FeedProblem::HttpError;
    }
}

const char* ProblemName(FeedProblem problem)
{
    switch (problem) {
    case FeedProblem::None:
        return "";
    case FeedProblem::BadAddress:
        return "bad-address";
    case FeedProblem::NotFound:
        return "not-found";
    case FeedProblem::HttpError:
        return "http-error";
    case FeedProblem::ProxyAuth:
        return "proxy-auth";
    case FeedProblem::CannotConnect:
        return "cannot-connect";
    case FeedProblem::Certificate:
        return "certificate";
    case FeedProblem::LocalTarget:
        return "local-target";
    case FeedProblem::TimedOut:
        return "timed-out";
    case FeedProblem::NotAFeed:
        return "not-a-feed";
    case FeedProblem::NoFeed:
        return "no-feed";
    case FeedProblem::Cancelled:
        return "cancelled";
    case FeedProblem::Other:
        break;
    }
    // Reached by Other and by any value outside the listed ones.
    return "other";
}
