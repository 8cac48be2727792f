#pragma once

#include "AggregatorConfig.h"
#include "DemoFeeds.h"
#include "DocumentReaders.h"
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
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

class CacheLock;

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
    // Defined in AggregatorState.h, for the files of this class alone.
    struct Upstream;
    struct Name;
    struct Waiter;
    using Fetched = DocumentReaders::Fetched;
    struct Merging;

    // The cache and seen files (AggregatorCache.cpp).
    void Adopt(Aggregator& previous);
    void ReadCache();
    void ReadSeenMemory();
    void SaveCacheNow();
    void SaveSeenNow();
    // The refresh thread (AggregatorRefresh.cpp).
    void Refresh();
    bool RefreshRound();
    void Recover(const std::string& what);
    // Records how a fetch ended; true when it brought new headlines.
    bool Finish(Fetched fetched);
    // The part of an upstream's headlines that its names can serve.
    Headlines Servable(std::size_t index, const Headlines& headlines) const;
    // The headlines of every name that one of the upstreams feeds (of every name, with all),
    // merged anew. Without the lock: only the refresh thread changes what upstreams hold, and
    // Start before that thread runs (AggregatorMerging.cpp).
    std::vector<Merging> Merged(const std::set<std::size_t>& upstreams, bool all) const;
    // Serves what Merged gave, and counts what is new for the desktop. With the lock held.
    void Install(std::vector<Merging> merged, const std::set<std::size_t>& upstreams);
    // The answer for name, with the separator against what it served last. With the lock held.
    void Render(Name& name) const;
    // Whether a request for name is still worth a wait. With the lock held
    // (AggregatorWaiters.cpp).
    bool Waits(const Name& name, Clock::time_point now) const;
    // Tells the waiting requests that are worth a wait no longer.
    void ReleaseWaiters() const;
    // Tells the desktop of new headlines of names whose fetches have all ended
    // (AggregatorNotifications.cpp).
    void Announce();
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
    bool replaced_ = false;
    mutable std::vector<Waiter> waiters_;
    std::thread refresher_;
    // Last: its readers stop before what they tell of a read document goes.
    DocumentReaders reading_;
};
