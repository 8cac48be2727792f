#include "AggregatorState.h"

#include "Exception.h"
#include "FeedUrl.h"
#include "FeedWriting.h"

#include <algorithm>
#include <ctime>
#include <malloc.h>
#include <thread>
#include <unordered_map>

namespace {

std::int64_t UnixNow()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

bool SameHeadlines(const Headlines& a, const Headlines& b)
{
    return std::equal(
        a.begin(), a.end(), b.begin(), b.end(), [](const Headline& x, const Headline& y) {
            return x.title == y.title && x.link == y.link && x.description == y.description &&
                   x.date == y.date && x.sharedLink == y.sharedLink && x.guid == y.guid;
        });
}

// Items without a date, or dated more than a day ahead, take the time the service first saw
// them: what an earlier fetch gave them, else now. So an undated feed takes its place among
// dated ones, and an item dated years ahead does not stay first for good.
void DateByFirstSight(Headlines& headlines, const Headlines& earlier, std::int64_t now)
{
    const auto key = [](const Headline& headline) {
        return headline.guid.empty() ? "L" + headline.link + '\n' + headline.title
                                     : "G" + headline.guid;
    };
    std::unordered_map<std::string, std::int64_t> seen;
    bool indexed = false;
    for (Headline& headline : headlines) {
        if (headline.date && *headline.date <= now + 24 * 60 * 60)
            continue;
        if (!indexed)
            for (const Headline& known : earlier)
                if (known.date)
                    seen.emplace(key(known), *known.date);
        indexed = true;
        const auto found = seen.find(key(headline));
        headline.date =
            found != seen.end() && found->second <= now + 24 * 60 * 60 ? found->second : now;
    }
}

} // namespace

void Aggregator::Refresh()
{
    for (;;) {
        // Whatever fails in a round, the service goes on serving and refreshing.
        try {
            if (!RefreshRound())
                return;
        } catch (const std::exception& e) {
            Recover(e.what());
        } catch (...) {
            Recover("an unknown failure");
        }
    }
}

void Aggregator::Recover(const std::string& what)
{
    try {
        Say("the refresh met " + what + "; it goes on in a second");
    } catch (...) {
        // The log failed too: nowhere left to tell.
    }
    std::unique_lock lock(mutex_);
    // Fetches that were lost with the round start again.
    for (std::size_t i = 0; i < upstreams_.size(); ++i)
        if (upstreams_[i].work == Upstream::Work::Fetching && !fetcher_.Fetching(i))
            upstreams_[i].work = Upstream::Work::Idle;
    changed_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
}

// One round of starting due fetches and collecting ended ones; false once the service stops.
bool Aggregator::RefreshRound()
{
    // Requests whose first fetches have ended, or that have waited long enough, are answered.
    ReleaseWaiters();
    std::chrono::milliseconds wait{1000};
    std::vector<std::size_t> starting;
    {
        std::unique_lock lock(mutex_);
        if (stopping_) {
            const bool cache = cacheDirty_, seen = seenDirty_;
            lock.unlock();
            if (cache)
                SaveCacheNow();
            if (seen)
                SaveSeenNow();
            return false;
        }
        if (seenDirty_) {
            lock.unlock();
            SaveSeenNow();
            return true;
        }
        const auto now = Clock::now();
        auto next = now + std::chrono::minutes(1);
        for (std::size_t i = 0; i < upstreams_.size(); ++i) {
            Upstream& upstream = upstreams_[i];
            if (upstream.work != Upstream::Work::Idle)
                continue;
            if (upstream.due <= now) {
                upstream.work = Upstream::Work::Fetching;
                upstream.attempted = UnixNow();
                starting.push_back(i);
            } else {
                next = std::min(next, upstream.due);
            }
        }
        // Requests that wait for a first fetch are answered on time, even while the fetch's
        // document is still being read.
        const auto coldEnds = started_ + timing_.firstFetchWait;
        if (now < coldEnds &&
            std::any_of(upstreams_.begin(), upstreams_.end(), [](const Upstream& upstream) {
                return upstream.known == Upstream::Known::Nothing;
            }))
            next = std::min(next, coldEnds);
        wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now) +
               std::chrono::milliseconds(1);
        if (cacheDirty_ && cacheRetry_ > now)
            wait = std::min(
                wait, std::chrono::duration_cast<std::chrono::milliseconds>(cacheRetry_ - now) +
                          std::chrono::milliseconds(1));
        if (fetcher_.Running() == 0 && starting.empty() && !reading_.AnyRead()) {
            if (cacheDirty_ && cacheRetry_ <= now) {
                lock.unlock();
                SaveCacheNow();
                return true;
            }
            changed_.wait_for(lock, wait,
                              [this] { return stopping_ || seenDirty_ || reading_.AnyRead(); });
            return true;
        }
    }
    std::vector<std::pair<std::size_t, FetchResult>> ended;
    for (std::size_t index : starting) {
        const Upstream& upstream = upstreams_[index]; // ours while it is running
        FetchResult refused;
        if (!NormalizedFeedUrl(upstream.url)) {
            refused.error = "\"" + upstream.url +
                            "\" is not an http or https URL; correct it in the configuration file";
        } else {
            try {
                fetcher_.Start(index, upstream.url, upstream.last.etag, upstream.last.lastModified);
                continue;
            } catch (const std::exception& e) {
                refused.error = e.what();
            }
        }
        ended.emplace_back(index, std::move(refused));
    }
    if (fetcher_.Running() > 0) {
        try {
            for (auto& result : fetcher_.Poll(std::min(wait, std::chrono::milliseconds(1000))))
                ended.push_back(std::move(result));
        } catch (const Exception& e) {
            // libcurl's multi handle failed; its transfers stay and are polled again.
            Say(e.Message);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    // Small documents are read here at once; large ones, which may take a while, by the reader.
    constexpr std::size_t largeDocument = 256 * 1024;
    std::vector<Fetched> finished;
    bool parsed = false;
    for (auto& [index, result] : ended)
        if (result.outcome != FetchResult::Outcome::Fresh || result.body.size() < largeDocument) {
            parsed = parsed || result.outcome == FetchResult::Outcome::Fresh;
            finished.push_back(Fetched{index, std::move(result), {}});
            DocumentReaders::Read(finished.back());
        }
    // A parse leaves its peak in the heap; hand it back to the system.
    if (parsed)
        malloc_trim(0);
    {
        std::lock_guard lock(mutex_);
        for (auto& [index, result] : ended) {
            if (result.outcome == FetchResult::Outcome::Fresh &&
                result.body.size() >= largeDocument) {
                upstreams_[index].work = Upstream::Work::Reading;
                reading_.Add(Fetched{index, std::move(result), {}});
            }
        }
        for (Fetched& fetched : reading_.TakeRead()) {
            upstreams_[fetched.index].work = Upstream::Work::Fetching;
            finished.push_back(std::move(fetched));
        }
    }
    std::set<std::size_t> changed;
    for (Fetched& fetched : finished) {
        const std::size_t index = fetched.index;
        if (Finish(std::move(fetched)))
            changed.insert(index);
    }
    // The merge comes before the count, so whoever waits for a fetch sees what it brought.
    std::vector<Merging> merged = Merged(changed, false);
    {
        std::lock_guard lock(mutex_);
        Install(std::move(merged), changed);
        for (const Fetched& fetched : finished) {
            upstreams_[fetched.index].known = Upstream::Known::Fetched;
        }
        fetchesEnded_ += finished.size();
        changed_.notify_all();
    }
    Announce();
    return true;
}

bool Aggregator::Finish(Fetched fetched)
{
    FetchResult& result = fetched.result;
    std::optional<Headlines> headlines;
    std::string title;
    const std::string& error = result.error;
    const bool repaired = fetched.contents && fetched.contents->repaired;
    if (fetched.contents) {
        headlines = std::move(fetched.contents->headlines);
        title = std::move(fetched.contents->title);
    }

    // Only this thread changes what an upstream holds, so the headlines are dated and filtered
    // without the lock, which requests wait on: a large feed holds none of them up.
    bool changed = false;
    if (headlines) {
        const CachedUpstream& last = upstreams_[fetched.index].last;
        DateByFirstSight(*headlines, last.headlines, UnixNow());
        headlines = Servable(fetched.index, *headlines);
        changed = !SameHeadlines(*headlines, last.headlines) || result.etag != last.etag ||
                  result.lastModified != last.lastModified;
    }

    std::unique_lock lock(mutex_);
    Upstream& upstream = upstreams_[fetched.index];
    upstream.work = Upstream::Work::Idle;
    const auto now = Clock::now();
    if (headlines || result.outcome == FetchResult::Outcome::NotModified) {
        upstream.error.clear();
        upstream.problem = FeedProblem::None;
        if (headlines)
            upstream.repaired = repaired;
        upstream.failures = 0;
        upstream.last.refreshed = UnixNow();
        if (headlines) {
            upstream.last.headlines = std::move(*headlines);
            upstream.last.title = std::move(title);
            upstream.last.etag = result.etag;
            upstream.last.lastModified = result.lastModified;
        }
        // An unchanged feed leaves the file alone: the next write carries its new time.
        cacheDirty_ = cacheDirty_ || changed;
        upstream.due = now + config_.refreshInterval;
        return changed;
    }
    upstream.error = error;
    upstream.problem =
        result.outcome == FetchResult::Outcome::Fresh ? FeedProblem::NotAFeed : ProblemOf(result);
    ++upstream.failures;
    upstream.due = now + RetryDelay(upstream.failures, result.retryAfterSeconds);
    const std::string complaint = upstream.url + ": " + error;
    lock.unlock();
    Say(complaint);
    return false;
}

std::chrono::milliseconds
Aggregator::RetryDelay(int failures, std::optional<std::int64_t> retryAfterSeconds) const
{
    using std::chrono::milliseconds;
    milliseconds delay = timing_.firstRetry * (1LL << std::clamp(failures - 1, 0, 20));
    delay = std::min<milliseconds>(delay, config_.refreshInterval);
    if (retryAfterSeconds)
        delay = std::max<milliseconds>(
            delay, std::min<milliseconds>(std::chrono::seconds(*retryAfterSeconds),
                                          timing_.longestRetryAfter));
    return delay;
}

Headlines Aggregator::Servable(std::size_t index, const Headlines& headlines) const
{
    // What a name serves of each of its upstreams is at most the newest max_items its filter
    // keeps: the filter comes before the cut.
    const std::vector<std::size_t>& names = upstreams_[index].names;
    if (std::all_of(names.begin(), names.end(),
                    [this](std::size_t name) { return names_[name].filter.KeepsAll(); }))
        return MergeHeadlines({&headlines}, config_.maxItems);
    if (const auto& hook = FilteringHook::Current())
        hook();
    // Of one upstream, every headline comes to keep once, newest first; only those kept are
    // copied.
    std::vector<std::size_t> counts(names.size(), 0);
    return MergeHeadlines({&headlines}, headlines.size(), [&](const Headline& headline) {
        bool kept = false;
        for (std::size_t k = 0; k < names.size(); ++k)
            if (counts[k] < config_.maxItems && names_[names[k]].filter.Keeps(headline)) {
                ++counts[k];
                kept = true;
            }
        return kept;
    });
}
