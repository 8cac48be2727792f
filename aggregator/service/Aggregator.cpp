/*
 * Builds the aggregator's tables from the configuration and handles its lifecycle and the requests
 * that read what it serves. The constructor lays out one entry per built-in name and one upstream
 * per distinct source URL, linked by index both ways; Start fills them from the previous service
 * or the cache file, installs the merged headlines, then starts the readers and the refresh
 * thread. Feed and Shown run on request threads under mutex_.
 */
#include "AggregatorState.h"

#include "BuiltInFeedNames.h"
#include "CacheLock.h"
#include "Url.h"

#include <algorithm>
#include <map>
#include <set>

namespace {

// Where channels point: the address the reader uses, never a wildcard.
std::string ChannelBase(const std::string& host, std::uint16_t port)
{
    std::string reachable = host;
    if (host.empty() || host == "0.0.0.0")
        reachable = "127.0.0.1";
    else if (host == "::")
        reachable = "::1";
    return "http://" + FormatAuthority(reachable, port) + "/";
}

UpstreamFetcher::Limits Routed(UpstreamFetcher::Limits limits, const AggregatorConfig& config)
{
    // The configured proxy settings replace any in the timing limits.
    limits.proxy = config.proxy;
    limits.noProxy = config.noProxy;
    return limits;
}

} // namespace

Aggregator::Aggregator(const AggregatorConfig& config, std::filesystem::path cacheFile, Log log)
    : Aggregator(config, std::move(cacheFile), std::move(log), Timing{})
{
}

Aggregator::Aggregator(const AggregatorConfig& config, std::filesystem::path cacheFile, Log log,
                       Timing timing)
    : config_(config), base_(ChannelBase(config.listenHost, config.listenPort)),
      cacheFile_(std::move(cacheFile)), log_(std::move(log)), timing_(timing),
      fetcher_(Routed(timing.limits, config)), reading_([this] {
          // Notifying under mutex_ keeps a thread that has just checked its condition, and not yet
          // waited on changed_, from missing the wakeup.
          std::lock_guard lock(mutex_);
          changed_.notify_all();
          fetcher_.Wakeup();
      })
{
    std::map<std::string, std::size_t> byUrl;
    for (const char* name : BuiltInFeedNames()) {
        Name entry;
        entry.name = name;
        if (const auto words = config_.filters.find(name); words != config_.filters.end())
            entry.filter = HeadlineFilter(words->second.hide, words->second.only);
        entry.notify =
            std::find(config_.notify.begin(), config_.notify.end(), name) != config_.notify.end();
        for (const auto& [configured, urls] : config_.sources) {
            if (configured != name)
                continue;
            for (const std::string& url : urls) {
                // The map shares one upstream between names listing the same URL: if names A and B
                // both list U, A creates upstream 0, and B finds 0, so upstream 0 lists both
                // names.
                const auto [found, added] = byUrl.emplace(url, upstreams_.size());
                if (added) {
                    upstreams_.emplace_back();
                    upstreams_.back().url = url;
                    // A new upstream is due at once.
                    upstreams_.back().due = Clock::now();
                }
                // A URL listed twice for one name is linked only once.
                if (std::find(entry.upstreams.begin(), entry.upstreams.end(), found->second) ==
                    entry.upstreams.end()) {
                    entry.upstreams.push_back(found->second);
                    // names_.size() is the index this entry takes at the push_back below.
                    upstreams_[found->second].names.push_back(names_.size());
                }
            }
        }
        names_.push_back(std::move(entry));
    }
}

Aggregator::~Aggregator()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Every wait the refresh thread may be in is woken before the join.
    changed_.notify_all();
    reading_.Stop();
    fetcher_.Wakeup();
    ReleaseWaiters();
    if (refresher_.joinable())
        refresher_.join();
}

void Aggregator::ListeningOn(std::uint16_t port)
{
    std::lock_guard lock(mutex_);
    base_ = ChannelBase(config_.listenHost, port);
    // Each name is rendered again so its channel links the port actually taken.
    for (Name& name : names_)
        Render(name);
}

void Aggregator::NotifyWith(Notify notify)
{
    notify_ = std::move(notify);
}

void Aggregator::Start(Aggregator* previous)
{
    if (previous)
        Adopt(*previous);
    else
        ReadCache();
    std::set<std::size_t> all;
    for (std::size_t i = 0; i < upstreams_.size(); ++i)
        all.insert(i);
    // Merged runs without the lock, which holds only because the refresh thread starts below.
    std::vector<Merging> merged = Merged(all, true);
    {
        std::lock_guard lock(mutex_);
        // The firstFetchWait window for waiting requests counts from here.
        started_ = Clock::now();
        Install(std::move(merged), all);
    }
    // Two, so that a good document is not held up behind a hostile one; each reading keeps
    // its own memory budget.
    const unsigned readers = std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
    reading_.Start(readers);
    refresher_ = std::thread(&Aggregator::Refresh, this);
}

void Aggregator::Replaced()
{
    {
        std::lock_guard lock(mutex_);
        replaced_ = true;
    }
    changed_.notify_all();
    ReleaseWaiters();
}

FeedService::Document Aggregator::Feed(const std::string& name, const std::string&) const
{
    std::lock_guard lock(mutex_);
    const auto entry = std::find_if(names_.begin(), names_.end(),
                                    [&](const Name& known) { return known.name == name; });
    // Unknown names give nullptr; the second argument is not used.
    return entry == names_.end() ? nullptr : entry->document;
}

void Aggregator::Shown(const std::string& name, const Document& document) const
{
    std::lock_guard lock(mutex_);
    const auto entry = std::find_if(names_.begin(), names_.end(),
                                    [&](const Name& known) { return known.name == name; });
    // Nothing moves when a newer answer has replaced document, when marking seen is off, or when
    // the seen set already equals what this document served.
    if (entry == names_.end() || entry->document != document || !config_.markSeen ||
        entry->seenIsServed)
        return;
    std::unordered_set<std::uint64_t> served(entry->keys.begin(), entry->keys.end());
    // An unchanged seen set writes nothing and renders nothing; only a change marks it for saving,
    // re-renders the answer and wakes waiters.
    if (!entry->seen || *entry->seen != served) {
        entry->seen = std::move(served);
        seenDirty_ = true;
        Render(*entry);
        changed_.notify_all();
    }
    // Set even when nothing changed, so repeat requests for the same answer skip rebuilding the
    // set.
    entry->seenIsServed = true;
}

std::size_t Aggregator::FetchesEnded() const
{
    std::lock_guard lock(mutex_);
    return fetchesEnded_;
}

bool Aggregator::WaitForFetches(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // The predicate form ignores spurious wakeups; false means timeout passed with fewer than
    // count fetches ended.
    return changed_.wait_for(lock, timeout, [&] { return fetchesEnded_ >= count; });
}

void Aggregator::Say(const std::string& message) const
{
    // The log function may be empty, and then messages are dropped.
    if (log_)
        log_(message);
}
