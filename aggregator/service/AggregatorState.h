#pragma once

// What the service keeps of each upstream and each name: for the files of Aggregator alone.

#include "Aggregator.h"

#include <unordered_set>

struct Aggregator::Upstream {
    // How far its fetch has come.
    enum class Work {
        Idle,
        Fetching, // started, or ended and not yet recorded
        Reading,  // its document waits for the reader or is being read
    };
    // What it has to serve.
    enum class Known {
        Nothing, // nothing cached, and no fetch merged yet
        Earlier, // from the cache, or from the service it replaced
        Fetched, // a fetch since Start has ended, well or not
    };

    std::string url;
    CachedUpstream last; // the last good copy
    std::string error;   // of the last attempt, empty when it went well
    std::int64_t attempted = 0;
    int failures = 0;
    Clock::time_point due;
    Work work = Work::Idle;
    Known known = Known::Nothing;
    FeedProblem problem = FeedProblem::None; // of the last attempt
    std::vector<std::size_t> names;          // that serve it
    bool repaired = false; // the last document read was not well-formed, and was mended
};

struct Aggregator::Name {
    std::string name;
    std::vector<std::size_t> upstreams;
    HeadlineFilter filter;
    bool notify = false;
    std::size_t count = 0;           // of headlines served
    Headlines merged;                // what it serves, without the separator
    std::vector<std::uint64_t> keys; // SeenKey of each of merged
    // What its last answer held, when it is remembered.
    std::optional<std::unordered_set<std::uint64_t>> seen;
    bool seenIsServed = false; // seen holds keys as they are: nothing to mark
    // New headlines not yet told to the desktop: how many, and the first titles.
    std::size_t unannounced = 0;
    std::vector<std::string> unannouncedTitles;
    // Rendered once per change, and shared by the replies that send it.
    Document document;
};

// A request that waits for the first fetches of its name.
struct Aggregator::Waiter {
    std::size_t name = 0;
    std::function<void()> ready;
};

// What a name serves anew.
struct Aggregator::Merging {
    std::size_t name = 0;
    Headlines merged;
    std::vector<std::uint64_t> keys; // SeenKey of each of merged
};
