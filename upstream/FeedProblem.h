#pragma once

#include "UpstreamFetcher.h"

// Why an address gives no feed, in kinds a person can act on.
enum class FeedProblem {
    None,
    BadAddress,    // not an http or https address
    NotFound,      // 404 or 410
    HttpError,     // any other refusal of the server
    ProxyAuth,     // the proxy asks for its user name and password (407)
    CannotConnect, // no such host, or nothing listens
    Certificate,   // the server's certificate is not trusted
    LocalTarget,   // a redirect to this machine or its networks, refused
    TimedOut,
    NotAFeed, // the address gives something that is not a feed
    NoFeed,   // a web page that announces no feed, and none at the usual addresses
    Cancelled,
    Other,
};

// The kind of a failed fetch.
FeedProblem ProblemOf(const FetchResult& result);

// "not-found", "not-a-feed"...: the kind as the status document names it.
const char* ProblemName(FeedProblem problem);
