#include "Aggregator.h"

#include "Exception.h"
#include "FeedReading.h"
#include "FeedWriting.h"
#include "PlainText.h"
#include "RSSSourcesUnit.h"
#include "XmlReader.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

namespace {

std::int64_t UnixNow()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

} // namespace

Aggregator::Aggregator(const AggregatorConfig& config, std::filesystem::path cacheFile, Log log)
    : Aggregator(config, std::move(cacheFile), std::move(log), Timing{})
{
}

Aggregator::Aggregator(const AggregatorConfig& config, std::filesystem::path cacheFile, Log log,
                       Timing timing)
    : config_(config),
      base_("http://" +
            (config.listenHost.find(':') == std::string::npos ? config.listenHost
                                                              : "[" + config.listenHost + "]") +
            ":" + std::to_string(config.listenPort) + "/"),
      cacheFile_(std::move(cacheFile)), log_(std::move(log)), timing_(timing),
      fetcher_(timing.limits)
{
    std::map<std::string, std::size_t> byUrl;
    for (const char* name : BuiltInFeedNames()) {
        Name entry{name, {}, 0, {}};
        for (const auto& [configured, urls] : config_.sources) {
            if (configured != name)
                continue;
            for (const std::string& url : urls) {
                const auto [found, added] = byUrl.emplace(url, upstreams_.size());
                if (added)
                    upstreams_.push_back(Upstream{url, {}, {}, 0, 0, Clock::now(), false});
                if (std::find(entry.upstreams.begin(), entry.upstreams.end(), found->second) ==
                    entry.upstreams.end())
                    entry.upstreams.push_back(found->second);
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
    changed_.notify_all();
    fetcher_.Wakeup();
    if (refresher_.joinable())
        refresher_.join();
}

void Aggregator::Start(const Aggregator* previous)
{
    if (previous)
        Adopt(*previous);
    else
        ReadCache();
    {
        std::lock_guard lock(mutex_);
        std::set<std::size_t> all;
        for (std::size_t i = 0; i < upstreams_.size(); ++i)
            all.insert(i);
        Merge(all);
    }
    // Made here: Xerces is set up and torn down on the caller's thread only.
    xml_ = std::make_unique<XmlReader>();
    refresher_ = std::thread(&Aggregator::Refresh, this);
}

void Aggregator::Adopt(const Aggregator& previous)
{
    std::scoped_lock lock(mutex_, previous.mutex_);
    cacheState_ = previous.cacheState_;
    for (Upstream& upstream : upstreams_)
        for (const Upstream& earlier : previous.upstreams_)
            if (earlier.url == upstream.url) {
                upstream.last = earlier.last;
                upstream.error = earlier.error;
                upstream.problem = earlier.problem;
                upstream.attempted = earlier.attempted;
                upstream.failures = earlier.failures;
                // A fetch the previous service left unfinished starts again at once.
                if (!earlier.running)
                    upstream.due = earlier.due;
            }
}

void Aggregator::ReadCache()
{
    try {
        CacheContents cache = LoadCache(cacheFile_);
        std::lock_guard lock(mutex_);
        for (Upstream& upstream : upstreams_)
            if (auto found = cache.find(upstream.url); found != cache.end())
                upstream.last = std::move(found->second);
        cacheState_ = cache.empty() ? "no headlines cached yet" : "read at start";
    } catch (const Exception& e) {
        // Set aside, so the next write does not destroy what may still be read by hand.
        std::error_code ignored;
        std::filesystem::rename(cacheFile_, cacheFile_.string() + ".unreadable", ignored);
        const std::string state = e.Message + " (kept as " + cacheFile_.string() + ".unreadable)";
        Say(state);
        std::lock_guard lock(mutex_);
        cacheState_ = state;
    }
}

std::optional<std::string> Aggregator::Feed(const std::string& name, const std::string&) const
{
    std::shared_ptr<const std::string> document;
    {
        std::lock_guard lock(mutex_);
        for (const Name& entry : names_)
            if (entry.name == name)
                document = entry.document;
    }
    if (!document)
        return std::nullopt;
    return *document;
}

std::size_t Aggregator::FetchesEnded() const
{
    std::lock_guard lock(mutex_);
    return fetchesEnded_;
}

bool Aggregator::WaitForFetches(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return fetchesEnded_ >= count; });
}

void Aggregator::Say(const std::string& message) const
{
    if (log_)
        log_(message);
}

// Merges anew the headlines of every name that one of the upstreams feeds. Called with the lock
// held.
void Aggregator::Merge(const std::set<std::size_t>& upstreams)
{
    for (Name& name : names_) {
        if (name.document &&
            std::none_of(name.upstreams.begin(), name.upstreams.end(),
                         [&](std::size_t index) { return upstreams.count(index) > 0; }))
            continue;
        std::vector<const Headlines*> lists;
        for (std::size_t index : name.upstreams)
            lists.push_back(&upstreams_[index].last.headlines);
        const Headlines merged = MergeHeadlines(lists, config_.maxItems);
        name.count = merged.size();
        name.document = std::make_shared<const std::string>(RdfDocument(name.name, base_, merged));
    }
}

void Aggregator::Refresh()
{
    XmlReader& xml = *xml_;
    for (;;) {
        std::chrono::milliseconds wait{1000};
        std::vector<std::size_t> starting;
        {
            std::unique_lock lock(mutex_);
            if (stopping_) {
                if (cacheDirty_) {
                    lock.unlock();
                    SaveCacheNow();
                }
                return;
            }
            const auto now = Clock::now();
            auto next = now + std::chrono::minutes(1);
            for (std::size_t i = 0; i < upstreams_.size(); ++i) {
                Upstream& upstream = upstreams_[i];
                if (upstream.running)
                    continue;
                if (upstream.due <= now) {
                    upstream.running = true;
                    upstream.attempted = UnixNow();
                    starting.push_back(i);
                } else {
                    next = std::min(next, upstream.due);
                }
            }
            wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now) +
                   std::chrono::milliseconds(1);
            if (fetcher_.Running() == 0 && starting.empty()) {
                if (cacheDirty_) {
                    lock.unlock();
                    SaveCacheNow();
                    continue;
                }
                changed_.wait_for(lock, wait, [this] { return stopping_; });
                continue;
            }
        }
        std::vector<std::pair<std::size_t, FetchResult>> ended;
        for (std::size_t index : starting) {
            const Upstream& upstream = upstreams_[index]; // ours while it is running
            FetchResult refused;
            if (upstream.url.rfind("http://", 0) != 0 && upstream.url.rfind("https://", 0) != 0) {
                refused.error = "only http:// and https:// feeds are fetched";
            } else {
                try {
                    fetcher_.Start(index, upstream.url, upstream.last.etag,
                                   upstream.last.lastModified);
                    continue;
                } catch (const Exception& e) {
                    refused.error = e.Message;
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
        std::set<std::size_t> changed;
        for (auto& [index, result] : ended)
            if (Finish(index, std::move(result), xml))
                changed.insert(index);
        // The merge comes before the count, so whoever waits for a fetch sees what it brought.
        std::lock_guard lock(mutex_);
        Merge(changed);
        fetchesEnded_ += ended.size();
        changed_.notify_all();
    }
}

bool Aggregator::Finish(std::size_t index, FetchResult result, XmlReader& xml)
{
    // Parsing needs no lock: the upstream is ours while it is running.
    std::optional<Headlines> headlines;
    std::string title;
    std::string error = result.error;
    if (result.outcome == FetchResult::Outcome::Fresh) {
        try {
            FeedContents contents =
                ReadFeedContents(xml, result.body, result.finalUrl, result.charset);
            title = std::move(contents.title);
            headlines = std::move(contents.headlines);
        } catch (const Exception& e) {
            error = e.Message;
        } catch (const std::exception& e) {
            error = std::string("cannot read the feed: ") + e.what();
        }
    }

    std::unique_lock lock(mutex_);
    Upstream& upstream = upstreams_[index];
    upstream.running = false;
    const auto now = Clock::now();
    if (headlines || result.outcome == FetchResult::Outcome::NotModified) {
        upstream.error.clear();
        upstream.problem = FeedProblem::None;
        upstream.failures = 0;
        upstream.last.refreshed = UnixNow();
        if (headlines) {
            if (headlines->size() > maxItemsPerUpstream)
                headlines->resize(maxItemsPerUpstream);
            upstream.last.headlines = std::move(*headlines);
            upstream.last.title = std::move(title);
            upstream.last.etag = result.etag;
            upstream.last.lastModified = result.lastModified;
        }
        cacheDirty_ = true;
        upstream.due = now + config_.refreshInterval;
        return headlines.has_value();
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
    milliseconds delay = timing_.firstRetry * (1LL << std::min(failures - 1, 20));
    delay = std::min<milliseconds>(delay, config_.refreshInterval);
    if (retryAfterSeconds)
        delay = std::max<milliseconds>(
            delay, std::min<milliseconds>(std::chrono::seconds(*retryAfterSeconds),
                                          timing_.longestRetryAfter));
    return delay;
}

void Aggregator::SaveCacheNow()
{
    CacheContents contents;
    {
        std::lock_guard lock(mutex_);
        for (const Upstream& upstream : upstreams_)
            if (upstream.last.refreshed != 0)
                contents.emplace(upstream.url, upstream.last);
        cacheDirty_ = false;
    }
    std::string state;
    try {
        SaveCache(cacheFile_, contents);
        state = "written " + FormatUtc(UnixNow());
    } catch (const Exception& e) {
        state = e.Message;
        Say(state);
    }
    std::lock_guard lock(mutex_);
    cacheState_ = state;
}

std::string Aggregator::StatusPage(const std::string& base) const
{
    std::lock_guard lock(mutex_);
    std::string rows;
    for (const Name& name : names_) {
        const std::string feed = EscapeMarkup(base + "rss/rdf.cgi?" + name.name);
        const std::size_t span = std::max<std::size_t>(1, name.upstreams.size());
        rows += "<tr><th scope=\"row\" rowspan=\"" + std::to_string(span) + "\"><a href=\"" + feed +
                "\">" + EscapeMarkup(name.name) + "</a><br>" + std::to_string(name.count) +
                " headlines</th>";
        if (name.upstreams.empty())
            rows += "<td colspan=\"4\">no upstream feeds: served empty</td></tr>\n";
        for (std::size_t k = 0; k < name.upstreams.size(); ++k) {
            const Upstream& upstream = upstreams_[name.upstreams[k]];
            if (k > 0)
                rows += "<tr>";
            const std::string refreshed =
                upstream.last.refreshed ? FormatUtc(upstream.last.refreshed) : "never";
            const std::string state = upstream.running ? "fetching now"
                                      : upstream.error.empty()
                                          ? (upstream.attempted ? "OK" : "not fetched yet")
                                          : upstream.error;
            rows += "<td>" + EscapeMarkup(upstream.url) + "</td><td>" + refreshed + "</td><td>" +
                    std::to_string(upstream.last.headlines.size()) + "</td><td" +
                    (upstream.error.empty() ? "" : " class=\"error\"") + ">" + EscapeMarkup(state) +
                    (upstream.attempted && !upstream.running
                         ? " <small>(" + FormatUtc(upstream.attempted) + ")</small>"
                         : "") +
                    "</td></tr>\n";
        }
    }
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<title>ombrel-aggregator</title><style>"
           "table{border-collapse:collapse}th,td{border:1px solid #999;padding:4px;"
           "text-align:left;vertical-align:top}.error{color:#a00}</style></head>\n"
           "<body><h1>ombrel-aggregator</h1>\n<p>Refreshes every " +
           std::to_string(config_.refreshInterval.count() / 60) + " min; at most " +
           std::to_string(config_.maxItems) + " headlines a feed. Headline cache " +
           EscapeMarkup(cacheFile_.string()) + ": " + EscapeMarkup(cacheState_) +
           ".</p>\n<table><thead><tr><th scope=\"col\">feed</th><th scope=\"col\">upstream</th>"
           "<th scope=\"col\">last refreshed</th><th scope=\"col\">headlines</th>"
           "<th scope=\"col\">last attempt</th></tr></thead>\n<tbody>\n" +
           rows + "</tbody></table></body></html>\n";
}
