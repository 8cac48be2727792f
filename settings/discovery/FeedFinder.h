#pragma once

#include "FeedProblem.h"
#include "Headline.h"
#include "UpstreamFetcher.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

// A feed found, read as the service reads it.
struct FeedCandidate {
    std::string url;
    std::string title;
    Headlines headlines; // in the feed's order, at most FeedFinder::previewItems
};

struct Discovery {
    std::vector<FeedCandidate> feeds;
    FeedProblem problem = FeedProblem::None; // when feeds is empty
    std::string detail;                      // the technical reason, in English
    std::string address; // the address fetched, as Find made it of the one typed
};

// Finds the feeds behind an address: the address itself when it is a feed; else those its page
// announces (<link rel="alternate">); else those at the usual addresses of its site. Fetches
// and reads with the service's own code. Find runs on one thread; Cancel may come from any.
class FeedFinder {
public:
    static constexpr std::size_t previewItems = 10;

    explicit FeedFinder(UpstreamFetcher::Limits limits);
    FeedFinder(const FeedFinder&) = delete;
    FeedFinder& operator=(const FeedFinder&) = delete;

    // The address as a person types or pastes it: blanks around it are dropped and blanks
    // inside it encoded; one without a scheme is tried with https, then, when no server answers
    // there, with http.
    Discovery Find(const std::string& address);
    // Ends a Find early: it returns with FeedProblem::Cancelled.
    void Cancel();

    // The addresses where sites commonly keep their feed, for the site of url.
    static std::vector<std::string> UsualAddresses(const std::string& url);

private:
    UpstreamFetcher fetcher_;
    std::atomic<bool> cancelled_{false};
};
