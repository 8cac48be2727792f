#pragma once

#include "AggregatorConfig.h"
#include "DemoFeeds.h"
#include "FeedReading.h"
#include "FeedService.h"
#include "FeedProblem.h"
#include "HeadlineCache.h"
#include "HeadlineFilter.h"
#include "SeenHeadlines.h"
#include "ServiceStatus.h"
#include "TestHook.h"
#include "UpstreamFetcher.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>
#include <thread>

// Called as a filter starts on an upstream's headlines: tests hold it there.
using FilteringHook = TestHook<std::function<void()>, struct FilteringHookTag>;

// The service over the user's upstream feeds: refreshes them in the background, at start and
// on the configured interval, and answers every request from what it already has; only a name
// with an upstream never fetched (nothing cached) is worth a wait for that first fetch, a while
// (WhenReady). The last good headlines of every upstream survive failures and, through the cache
// file, restarts.
class Aggregator : public FeedService {
public:
    struct Timing {
        // First wait before retrying a failing upstream; it doubles with every further
        // failure, up to the refresh interval.
        std::chrono::milliseconds firstRetry{30000};
        // Longest Retry-After honoured.
        std::chrono::seconds longestRetryAfter{24 * 60 * 60};
        // How long after Start requests may wait for the first fetch of an upstream with nothing
        // cached: well under the 20 s the reader waits for an answer, and once for a whole
        // cycle of the reader, not once for each of its feeds.
        std::chrono::milliseconds firstFetchWait{10000};
        UpstreamFetcher::Limits limits;
    };

    // Messages for the service's log (standard error), from any thread.
    using Log = std::function<void(const std::string&)>;
    // Tells the desktop that a refresh brought count headlines new to name (the first titles
    // given); called on the refresh thread.
    using Notify = std::function<void(const std::string& name, std::size_t count,
                                      const std::vector<std::string>& titles)>;

    Aggregator(const AggregatorConfig& config, std::filesystem::path cacheFile, Log log,
               Timing timing);
    Aggregator(const AggregatorConfig& config, std::filesystem::path cacheFile, Log log = {});
    ~Aggregator() override;
    Aggregator(const Aggregator&) = delete;
    Aggregator& operator=(const Aggregator&) = delete;

    // The port the server took, when the configuration left the choice to the system: channels
    // link to it.
    void ListeningOn(std::uint16_t port);
    // Where notifications for the names the configuration lists go; before Start.
    void NotifyWith(Notify notify);

    // Serves the cached headlines and starts refreshing in the background. Raises Exception
    // when another instance uses the same cache file. After a reload, previous is the service
    // being replaced: its hold on the cache file passes to this one, upstreams it had keep
    // their headlines and their schedule, and the new ones are fetched at once.
    void Start(Aggregator* previous = nullptr);
    // The service that adopted this one serves now: requests waiting here for a first fetch
    // stop waiting.
    void Replaced();

    Document Feed(const std::string& name, const std::string& base) const override;
    // The separator of name's next answer comes after what document held, when it is still the
    // one served.
    void Shown(const std::string& name, const Document& document) const override;
    // While an upstream of name has had no first fetch yet, and at most firstFetchWait after
    // Start: ready comes when they all have, on the refresh thread.
    bool WhenReady(const std::string& name, std::function<void()> ready) const override;
    std::string StatusPage(const std::string& base) const override;
    // Each name with its upstreams and their state; the rest of the document is the caller's.
    ServiceStatus Status() const;
    // "/seen", the page the separator headline links to, and the guide to choosing feeds where
    // the samples' headline pointed.
    std::optional<std::string> Page(const std::string& path,
                                    const std::string& base) const override;

    // How long an upstream that failed failures times in a row rests before the next try: the
    // first retry delay doubled for each failure after the first, at most the refresh interval,
    // and at least what the upstream asked for in Retry-After (up to longestRetryAfter).
    std::chrono::milliseconds RetryDelay(int failures,
                                         std::optional<std::int64_t> retryAfterSeconds) const;

    // Fetches that have ended (well or not) since Start.
    std::size_t FetchesEnded() const;
    // Waits until count fetches have ended, at most timeout; true when they have.
    bool WaitForFetches(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    using Clock = std::chrono::steady_clock;

    // Holds the cache file for one process at a time (a lock file beside it).
    class CacheLock {
    public:
        explicit CacheLock(const std::filesystem::path& cacheFile);
        ~CacheLock();
        CacheLock(const CacheLock&) = delete;
        CacheLock& operator=(const CacheLock&) = delete;

    private:
        int fd_ = -1;
    };

    struct Upstream {
        std::string url;
        CachedUpstream last; // the last good copy
        std::string error;   // of the last attempt, empty when it went well
        std::int64_t attempted = 0;
        int failures = 0;
        Clock::time_point due;
        bool running = false; // fetched or read
        bool reading = false; // its document waits for the reader or is being read
        FeedProblem problem = FeedProblem::None; // of the last attempt
        bool cold = true;                        // nothing cached, and no fetch merged yet
        bool fetched = false;                    // since Start, well or not
        std::vector<std::size_t> names;          // that serve it
        bool repaired = false; // the last document read was not well-formed, and was mended
    };
    struct Name {
        std::string name;
        std::vector<std::size_t> upstreams;
        HeadlineFilter filter;
        bool notify = false;
        std::size_t count = 0; // of headlines served
        Headlines merged;      // what it serves, without the separator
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
    struct Waiter {
        std::size_t name = 0;
        std::function<void()> ready;
    };

    // A fetch that has ended, its document read when it brought one.
    struct Fetched {
        std::size_t index = 0;
        FetchResult result;
        std::optional<FeedContents> contents;
    };

    void ReadCache();
    void ReadSeenMemory();
    void Adopt(Aggregator& previous);
    void Refresh();
    bool RefreshRound();
    void Recover(const std::string& what);
    // Reads the large documents that fetches brought, the smallest waiting first, until the
    // service stops. Runs on each of the readers.
    void ReadDocuments();
    // Reads the document a fetch brought, if any, into its contents or its error.
    static void ReadDocument(Fetched& fetched);
    // What a name serves anew.
    struct Merging {
        std::size_t name = 0;
        Headlines merged;
        std::vector<std::uint64_t> keys; // SeenKey of each of merged
    };

    // The part of an upstream's headlines that its names can serve.
    Headlines Servable(std::size_t index, const Headlines& headlines) const;
    // Records how a fetch ended; true when it brought new headlines.
    bool Finish(Fetched fetched);
    // The headlines of every name that one of the upstreams feeds (of every name, with all),
    // merged anew. Without the lock: only the refresh thread changes what upstreams hold, and
    // Start before that thread runs.
    std::vector<Merging> Merged(const std::set<std::size_t>& upstreams, bool all) const;
    // Serves what Merged gave, and counts what is new for the desktop. With the lock held.
    void Install(std::vector<Merging> merged, const std::set<std::size_t>& upstreams);
    // The answer for name, with the separator against what it served last. With the lock held.
    void Render(Name& name) const;
    // Whether a request for name is still worth a wait. With the lock held.
    bool Waits(const Name& name, Clock::time_point now) const;
    // Tells the waiting requests that are worth a wait no longer.
    void ReleaseWaiters() const;
    // Tells the desktop of new headlines of names whose fetches have all ended.
    void Announce();
    void SaveCacheNow();
    void SaveSeenNow();
    void Say(const std::string& message) const;

    const AggregatorConfig config_;
    std::string base_; // where the channels point
    const std::filesystem::path cacheFile_;
    const Log log_;
    const Timing timing_;
    UpstreamFetcher fetcher_;
    std::unique_ptr<CacheLock> cacheLock_; // only its holder writes the cache
    std::mutex cacheWrite_;                // held while the cache is written, and by Adopt
    Notify notify_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Upstream> upstreams_;
    // A request moves what its name has seen, so it changes with answers too.
    mutable std::vector<Name> names_;
    std::string cacheState_;
    std::size_t fetchesEnded_ = 0;
    Clock::time_point started_; // by Start
    bool cacheDirty_ = false;
    Clock::time_point cacheRetry_; // a failed write is not tried again before
    mutable bool seenDirty_ = false;
    bool handedOver_ = false; // to the service that replaced it: it writes no file any more
    bool stopping_ = false;
    // Large documents wait here for the readers, and come back read: reading a large or hostile
    // one never holds up the transfers of the others, nor, with a second reader, a good one.
    std::deque<Fetched> unread_;
    std::vector<Fetched> read_;
    std::condition_variable readable_;
    bool replaced_ = false;
    mutable std::vector<Waiter> waiters_;
    std::thread refresher_;
    std::vector<std::thread> readers_;
};
