#include "Aggregator.h"

#include "AtomicFile.h"
#include "BuiltInFeedNames.h"
#include "DateText.h"
#include "Exception.h"
#include "FeedReading.h"
#include "FeedUrl.h"
#include "FeedWriting.h"
#include "Markup.h"
#include "ProxyAddress.h"
#include "Text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <map>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

std::int64_t UnixNow()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Where channels point: the address the reader uses, never a wildcard.
std::string ChannelBase(const std::string& host, std::uint16_t port)
{
    std::string reachable = host;
    if (host.empty() || host == "0.0.0.0")
        reachable = "127.0.0.1";
    else if (host == "::")
        reachable = "::1";
    if (reachable.find(':') != std::string::npos)
        reachable = "[" + reachable + "]";
    return "http://" + reachable + ":" + std::to_string(port) + "/";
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
        headline.date = found != seen.end() && found->second <= now + 24 * 60 * 60 ? found->second
                                                                                  : now;
    }
}

// The first of file.unreadable, file.unreadable.2, ... that does not exist yet, so an earlier
// copy is never overwritten.
std::filesystem::path FreeUnreadableName(const std::filesystem::path& file)
{
    const std::string base = file.string() + ".unreadable";
    std::error_code ignored;
    std::string name = base;
    for (int k = 2; std::filesystem::exists(name, ignored) && k < 1000; ++k)
        name = base + "." + std::to_string(k);
    return name;
}

// Temporary copies of the cache that a killed process left behind: ".<name>.XXXXXX".
void RemoveStaleTemporaries(const std::filesystem::path& file)
{
    const std::string prefix = "." + file.filename().string() + ".";
    std::error_code error;
    const std::filesystem::path folder =
        file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            std::filesystem::remove(entry.path(), error);
    }
}

// The headline between what is new since a name's last answer and what that answer held.
Headline SeparatorFor(const std::string& base)
{
    Headline separator;
    separator.title = "――― ここから下は前回表示した見出し ―――";
    separator.link = base + "seen";
    separator.description = "この線より上は、前回の取得のあとに届いた見出しです。";
    separator.sharedLink = true;
    return separator;
}

// What an earlier version cached, as a fetch gives it now: controls that make text read
// backwards were kept then, and an unchanged upstream is not read again.
void AsFetchedNow(CachedUpstream& cached)
{
    cached.title = CollapseWhiteSpace(cached.title);
    for (Headline& headline : cached.headlines) {
        headline.title = CollapseWhiteSpace(headline.title);
        headline.description = CollapseWhiteSpace(headline.description);
    }
}

std::vector<std::string> SortedFeeds(std::vector<std::string> feeds)
{
    std::sort(feeds.begin(), feeds.end());
    return feeds;
}

UpstreamFetcher::Limits Routed(UpstreamFetcher::Limits limits, const AggregatorConfig& config)
{
    limits.proxy = config.proxy;
    limits.noProxy = config.noProxy;
    return limits;
}

// How fetches leave the machine, for the status page: never with a password.
std::string ProxyStateOf(const AggregatorConfig& config)
{
    if (!config.proxy.empty())
        return "取得はプロキシ " + ProxyAddressForDisplay(config.proxy) + " を通します。";
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
        if (const char* value = std::getenv(name); value && *value)
            return "取得は環境変数 " + std::string(name) + " のプロキシ " +
                   ProxyAddressForDisplay(value) + " などを通します。";
    return {};
}

} // namespace

Aggregator::CacheLock::CacheLock(const std::filesystem::path& cacheFile)
{
    std::error_code ignored;
    const std::filesystem::path folder =
        cacheFile.has_parent_path() ? cacheFile.parent_path() : std::filesystem::path(".");
    // A folder made here is the account's alone, whatever the umask; one of this account's that
    // others could write (an earlier umask of 002) is closed to them: what they may have left
    // there is checked file by file.
    if (std::filesystem::create_directories(folder, ignored))
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ignored);
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0 && status.st_uid == ::geteuid() &&
        (status.st_mode & 022) != 0)
        ::chmod(folder.c_str(), status.st_mode & 07755);
    const std::string name = cacheFile.string() + ".lock";
    // Every file of the cache goes where no other account can put one, or a link to one.
    if (const std::string problem = OwnFileProblem(name); !problem.empty())
        throw Exception("the headline cache cannot be kept at " + cacheFile.string() + ": " +
                        problem + "; set XDG_CACHE_HOME to a folder of this account's own");
    fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0)
        throw Exception("cannot lock the headline cache: " + name + ": " + std::strerror(errno));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        throw Exception("another ombrel-aggregator is using the headline cache " +
                        cacheFile.string() +
                        "; stop it first, or give this one a cache folder "
                        "of its own (XDG_CACHE_HOME)");
    }
}

Aggregator::CacheLock::~CacheLock()
{
    ::close(fd_);
}

Aggregator::Aggregator(const AggregatorConfig& config, std::filesystem::path cacheFile, Log log)
    : Aggregator(config, std::move(cacheFile), std::move(log), Timing{})
{
}

Aggregator::Aggregator(const AggregatorConfig& config, std::filesystem::path cacheFile, Log log,
                       Timing timing)
    : config_(config), base_(ChannelBase(config.listenHost, config.listenPort)),
      cacheFile_(std::move(cacheFile)), log_(std::move(log)), timing_(timing),
      fetcher_(Routed(timing.limits, config))
{
    std::map<std::string, std::size_t> byUrl;
    for (const char* name : BuiltInFeedNames()) {
        Name entry;
        entry.name = name;
        if (const auto words = config_.filters.find(name); words != config_.filters.end())
            entry.filter = HeadlineFilter(words->second.hide, words->second.only);
        entry.notify = std::find(config_.notify.begin(), config_.notify.end(), name) !=
                       config_.notify.end();
        for (const auto& [configured, urls] : config_.sources) {
            if (configured != name)
                continue;
            for (const std::string& url : urls) {
                const auto [found, added] = byUrl.emplace(url, upstreams_.size());
                if (added) {
                    upstreams_.emplace_back();
                    upstreams_.back().url = url;
                    upstreams_.back().due = Clock::now();
                }
                if (std::find(entry.upstreams.begin(), entry.upstreams.end(), found->second) ==
                    entry.upstreams.end()) {
                    entry.upstreams.push_back(found->second);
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
    changed_.notify_all();
    readable_.notify_all();
    fetcher_.Wakeup();
    ReleaseWaiters();
    if (refresher_.joinable())
        refresher_.join();
    for (std::thread& reader : readers_)
        reader.join();
}

void Aggregator::ListeningOn(std::uint16_t port)
{
    std::lock_guard lock(mutex_);
    base_ = ChannelBase(config_.listenHost, port);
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
    std::vector<Merging> merged = Merged(all, true);
    {
        std::lock_guard lock(mutex_);
        started_ = Clock::now();
        Install(std::move(merged), all);
    }
    // Two, so that a good document is not held up behind a hostile one; each reading keeps
    // its own memory budget.
    const unsigned readers = std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
    for (unsigned i = 0; i < readers; ++i)
        readers_.emplace_back(&Aggregator::ReadDocuments, this);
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

void Aggregator::Adopt(Aggregator& previous)
{
    // A write the previous service began ends first; from here on this one writes what it had.
    std::lock_guard writing(previous.cacheWrite_);
    std::scoped_lock lock(mutex_, previous.mutex_);
    cacheLock_ = std::move(previous.cacheLock_);
    cacheState_ = previous.cacheState_;
    cacheDirty_ = previous.cacheDirty_;
    previous.handedOver_ = true;
    seenDirty_ = previous.seenDirty_;
    for (Upstream& upstream : upstreams_)
        for (const Upstream& earlier : previous.upstreams_)
            if (earlier.url == upstream.url) {
                upstream.last = earlier.last;
                upstream.error = earlier.error;
                upstream.problem = earlier.problem;
                upstream.attempted = earlier.attempted;
                upstream.failures = earlier.failures;
                upstream.cold = earlier.cold;
                upstream.repaired = earlier.repaired;
                // A fetch the previous service left unfinished starts again at once.
                if (!earlier.running)
                    upstream.due = earlier.due;
            }
    if (!config_.markSeen)
        return;
    // What a name showed is kept while its feeds stay the same.
    for (Name& name : names_)
        for (const Name& earlier : previous.names_)
            if (earlier.name == name.name && earlier.seen) {
                std::vector<std::string> now, before;
                for (std::size_t index : name.upstreams)
                    now.push_back(upstreams_[index].url);
                for (std::size_t index : earlier.upstreams)
                    before.push_back(previous.upstreams_[index].url);
                if (SortedFeeds(now) == SortedFeeds(before))
                    name.seen = earlier.seen;
                else
                    seenDirty_ = true;
            }
}

void Aggregator::ReadCache()
{
    cacheLock_ = std::make_unique<CacheLock>(cacheFile_);
    RemoveStaleTemporaries(cacheFile_);
    try {
        CacheContents cache = LoadCache(cacheFile_);
        std::lock_guard lock(mutex_);
        for (Upstream& upstream : upstreams_)
            if (auto found = cache.find(upstream.url); found != cache.end()) {
                AsFetchedNow(found->second);
                upstream.last = std::move(found->second);
                upstream.last.headlines =
                    Servable(static_cast<std::size_t>(&upstream - upstreams_.data()),
                             upstream.last.headlines);
                upstream.cold = false;
            }
        cacheState_ = cache.empty() ? "まだありません" : "起動時に読み込みました";
    } catch (const Exception& e) {
        // Set aside, so the next write does not destroy what may still be read by hand.
        const std::filesystem::path aside = FreeUnreadableName(cacheFile_);
        std::error_code ignored;
        std::filesystem::rename(cacheFile_, aside, ignored);
        const std::string state = e.Message + " (kept as " + aside.string() + ")";
        Say(state);
        std::lock_guard lock(mutex_);
        cacheState_ = state;
    }
    ReadSeenMemory();
}

void Aggregator::ReadSeenMemory()
{
    if (!config_.markSeen)
        return;
    SeenMemory memory;
    try {
        memory = LoadSeenMemory(SeenMemoryPath(cacheFile_));
    } catch (const Exception& e) {
        // Set aside like the cache: what it leads to is never written.
        const std::filesystem::path aside = FreeUnreadableName(SeenMemoryPath(cacheFile_));
        std::error_code ignored;
        std::filesystem::rename(SeenMemoryPath(cacheFile_), aside, ignored);
        Say(e.Message + " (kept as " + aside.string() + ")");
    }
    std::lock_guard lock(mutex_);
    for (Name& name : names_) {
        const auto found = memory.find(name.name);
        if (found == memory.end())
            continue;
        std::vector<std::string> feeds;
        for (std::size_t index : name.upstreams)
            feeds.push_back(upstreams_[index].url);
        if (SortedFeeds(feeds) == SortedFeeds(found->second.feeds))
            name.seen = std::move(found->second.keys);
        else
            seenDirty_ = true;
    }
}

FeedService::Document Aggregator::Feed(const std::string& name, const std::string&) const
{
    std::lock_guard lock(mutex_);
    const auto entry = std::find_if(names_.begin(), names_.end(),
                                    [&](const Name& known) { return known.name == name; });
    return entry == names_.end() ? nullptr : entry->document;
}

void Aggregator::Shown(const std::string& name, const Document& document) const
{
    std::lock_guard lock(mutex_);
    const auto entry = std::find_if(names_.begin(), names_.end(),
                                    [&](const Name& known) { return known.name == name; });
    if (entry == names_.end() || entry->document != document || !config_.markSeen ||
        entry->seenIsServed)
        return;
    std::unordered_set<std::uint64_t> served(entry->keys.begin(), entry->keys.end());
    if (!entry->seen || *entry->seen != served) {
        entry->seen = std::move(served);
        seenDirty_ = true;
        Render(*entry);
        changed_.notify_all();
    }
    entry->seenIsServed = true;
}

bool Aggregator::WhenReady(const std::string& name, std::function<void()> ready) const
{
    std::lock_guard lock(mutex_);
    const auto entry = std::find_if(names_.begin(), names_.end(),
                                    [&](const Name& known) { return known.name == name; });
    if (entry == names_.end() || !Waits(*entry, Clock::now()))
        return false;
    waiters_.push_back({static_cast<std::size_t>(entry - names_.begin()), std::move(ready)});
    return true;
}

// On a cold start the reader asks once per run: an empty answer would stay on its list.
bool Aggregator::Waits(const Name& name, Clock::time_point now) const
{
    return !stopping_ && !replaced_ && now < started_ + timing_.firstFetchWait &&
           std::any_of(name.upstreams.begin(), name.upstreams.end(),
                       [&](std::size_t index) { return upstreams_[index].cold; });
}

void Aggregator::ReleaseWaiters() const
{
    std::vector<std::function<void()>> released;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        const auto done =
            std::stable_partition(waiters_.begin(), waiters_.end(), [&](const Waiter& waiter) {
                return Waits(names_[waiter.name], now);
            });
        for (auto waiter = done; waiter != waiters_.end(); ++waiter)
            released.push_back(std::move(waiter->ready));
        waiters_.erase(done, waiters_.end());
    }
    for (const auto& ready : released)
        ready();
}

std::optional<std::string> Aggregator::Page(const std::string& path, const std::string&) const
{
    if (path != "/seen")
        return GuidePage(path);
    return "<!DOCTYPE html>\n<html lang=\"ja\"><head><meta charset=\"utf-8\">"
           "<title>前回表示した見出しとの区切り</title></head>\n<body>"
           "<h1>前回表示した見出しとの区切り</h1>\n"
           "<p>「――― ここから下は前回表示した見出し ―――」という見出しは、Ombrel の集約サービスが"
           "入れた区切りです。この線より上が前回の取得のあとに届いた新しい見出し、下が前回すでに"
           "表示した見出しです。すべてが新しいとき、または新しい見出しがないときは区切りを"
           "入れません。区切りは見出し数の上限に数えません。</p>\n"
           "<p>区切りが要らないときは、「Ombrel フィードの設定」で「前回表示した見出しとの区切りを"
           "入れる」をオフにするか、設定ファイル aggregator.toml に <code>mark_seen = false</code>"
           " と書いてください。</p>\n</body></html>\n";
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

std::vector<Aggregator::Merging> Aggregator::Merged(const std::set<std::size_t>& upstreams,
                                                    bool all) const
{
    std::vector<Merging> merging;
    for (std::size_t k = 0; k < names_.size(); ++k) {
        const Name& name = names_[k];
        if (!all && std::none_of(name.upstreams.begin(), name.upstreams.end(),
                                 [&](std::size_t index) { return upstreams.count(index) > 0; }))
            continue;
        std::vector<const Headlines*> lists;
        for (std::size_t index : name.upstreams)
            lists.push_back(&upstreams_[index].last.headlines);
        Merging merged{k, {}, {}};
        merged.merged =
            name.filter.KeepsAll()
                ? MergeHeadlines(lists, config_.maxItems)
                : MergeHeadlines(lists, config_.maxItems, [&](const Headline& headline) {
                      return name.filter.Keeps(headline);
                  });
        merged.keys.reserve(merged.merged.size());
        for (const Headline& headline : merged.merged)
            merged.keys.push_back(SeenKey(headline));
        merging.push_back(std::move(merged));
    }
    return merging;
}

void Aggregator::Install(std::vector<Merging> merging, const std::set<std::size_t>& upstreams)
{
    for (Merging& merged : merging) {
        Name& name = names_[merged.name];
        const bool touched =
            std::any_of(name.upstreams.begin(), name.upstreams.end(),
                        [&](std::size_t index) { return upstreams.count(index) > 0; });
        // The first fetch after a start or a reload only catches up: nothing to tell.
        const bool caughtUp =
            std::all_of(name.upstreams.begin(), name.upstreams.end(), [&](std::size_t index) {
                return upstreams.count(index) == 0 || upstreams_[index].fetched;
            });
        if (name.notify && touched && caughtUp) {
            const std::unordered_set<std::uint64_t> before(name.keys.begin(), name.keys.end());
            for (std::size_t i = 0; i < merged.merged.size(); ++i)
                if (before.count(merged.keys[i]) == 0) {
                    ++name.unannounced;
                    if (name.unannouncedTitles.size() < 3)
                        name.unannouncedTitles.push_back(merged.merged[i].title);
                }
        }
        name.count = merged.merged.size();
        name.merged = std::move(merged.merged);
        name.keys = std::move(merged.keys);
        name.seenIsServed = false;
        Render(name);
    }
}

void Aggregator::Render(Name& name) const
{
    const std::string document =
        config_.markSeen && name.seen
            ? RdfDocument(name.name, base_,
                          WithSeparator(name.merged, name.keys, *name.seen, SeparatorFor(base_)))
            : RdfDocument(name.name, base_, name.merged);
    name.document = std::make_shared<const std::string>(document);
}

void Aggregator::Announce()
{
    if (!notify_)
        return;
    std::vector<std::tuple<std::string, std::size_t, std::vector<std::string>>> told;
    {
        std::lock_guard lock(mutex_);
        // One notification for the fetches of a name that run together: their times drift
        // apart by a few milliseconds, so one may end before the next starts.
        const auto soon = Clock::now() + std::chrono::milliseconds(500);
        for (Name& name : names_) {
            if (name.unannounced == 0 ||
                std::any_of(name.upstreams.begin(), name.upstreams.end(), [&](std::size_t index) {
                    return upstreams_[index].running || upstreams_[index].due < soon;
                }))
                continue;
            told.emplace_back(name.name, name.unannounced, std::move(name.unannouncedTitles));
            name.unannounced = 0;
            name.unannouncedTitles.clear();
        }
    }
    for (const auto& [name, count, titles] : told)
        notify_(name, count, titles);
}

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
        if (upstreams_[i].running && !upstreams_[i].reading && !fetcher_.Fetching(i))
            upstreams_[i].running = false;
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
        // Requests that wait for a first fetch are answered on time, even while the fetch's
        // document is still being read.
        const auto coldEnds = started_ + timing_.firstFetchWait;
        if (now < coldEnds && std::any_of(upstreams_.begin(), upstreams_.end(),
                                          [](const Upstream& upstream) { return upstream.cold; }))
            next = std::min(next, coldEnds);
        wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now) +
               std::chrono::milliseconds(1);
        if (cacheDirty_ && cacheRetry_ > now)
            wait = std::min(
                wait, std::chrono::duration_cast<std::chrono::milliseconds>(cacheRetry_ - now) +
                          std::chrono::milliseconds(1));
        if (fetcher_.Running() == 0 && starting.empty() && read_.empty()) {
            if (cacheDirty_ && cacheRetry_ <= now) {
                lock.unlock();
                SaveCacheNow();
                return true;
            }
            changed_.wait_for(lock, wait,
                              [this] { return stopping_ || seenDirty_ || !read_.empty(); });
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
            ReadDocument(finished.back());
        }
    // A parse leaves its peak in the heap; hand it back to the system.
    if (parsed)
        malloc_trim(0);
    {
        std::lock_guard lock(mutex_);
        for (auto& [index, result] : ended) {
            if (result.outcome == FetchResult::Outcome::Fresh &&
                result.body.size() >= largeDocument) {
                upstreams_[index].reading = true;
                unread_.push_back(Fetched{index, std::move(result), {}});
            }
        }
        for (Fetched& fetched : read_) {
            upstreams_[fetched.index].reading = false;
            finished.push_back(std::move(fetched));
        }
        read_.clear();
    }
    readable_.notify_all();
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
            upstreams_[fetched.index].cold = false;
            upstreams_[fetched.index].fetched = true;
        }
        fetchesEnded_ += finished.size();
        changed_.notify_all();
    }
    Announce();
    return true;
}

void Aggregator::ReadDocuments()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        readable_.wait(lock, [this] { return stopping_ || !unread_.empty(); });
        if (stopping_)
            return;
        // Reading takes time in proportion to size: the smallest first keeps the waits short.
        const auto next = std::min_element(unread_.begin(), unread_.end(),
                                           [](const Fetched& a, const Fetched& b) {
                                               return a.result.body.size() < b.result.body.size();
                                           });
        Fetched fetched = std::move(*next);
        unread_.erase(next);
        lock.unlock();
        ReadDocument(fetched);
        malloc_trim(0);
        lock.lock();
        read_.push_back(std::move(fetched));
        changed_.notify_all();
        fetcher_.Wakeup();
    }
}

void Aggregator::ReadDocument(Fetched& fetched)
{
    FetchResult& result = fetched.result;
    if (result.outcome != FetchResult::Outcome::Fresh)
        return;
    try {
        fetched.contents = ReadFeedContents(result.body, result.finalUrl, result.charset);
    } catch (const Exception& e) {
        result.error = e.Message;
    } catch (const std::exception& e) {
        result.error = std::string("cannot read the feed: ") + e.what();
    }
    result.body = std::string();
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
    upstream.running = false;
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

void Aggregator::SaveCacheNow()
{
    std::lock_guard writing(cacheWrite_);
    CacheContents contents;
    {
        std::lock_guard lock(mutex_);
        if (!cacheLock_) { // handed over: the adopting service writes
            cacheDirty_ = false;
            return;
        }
        for (const Upstream& upstream : upstreams_)
            if (upstream.last.refreshed != 0)
                contents.emplace(upstream.url, upstream.last);
        cacheDirty_ = false;
    }
    std::string state;
    bool written = false;
    try {
        SaveCache(cacheFile_, contents);
        state = FormatUtc(UnixNow()) + " に書き込みました";
        written = true;
    } catch (const Exception& e) {
        state = e.Message;
    } catch (const std::exception& e) {
        state = std::string("the headline cache was not written: ") + e.what();
    }
    if (!written)
        Say(state + "; it is tried again");
    std::lock_guard lock(mutex_);
    cacheState_ = state;
    // What was not written is written later (a disk that was full may have room by then), and
    // not at once, which would only fail again and again.
    if (!written) {
        cacheDirty_ = true;
        cacheRetry_ = Clock::now() + std::max<std::chrono::milliseconds>(
                                         timing_.firstRetry, std::chrono::milliseconds(1000));
    }
}

void Aggregator::SaveSeenNow()
{
    SeenMemory memory;
    {
        std::lock_guard lock(mutex_);
        seenDirty_ = false;
        if (!config_.markSeen || handedOver_)
            return;
        for (const Name& name : names_) {
            if (!name.seen)
                continue;
            SeenName& seen = memory[name.name];
            for (std::size_t index : name.upstreams)
                seen.feeds.push_back(upstreams_[index].url);
            seen.keys = *name.seen;
        }
    }
    try {
        SaveSeenMemory(SeenMemoryPath(cacheFile_), memory);
    } catch (const Exception& e) {
        Say(e.Message);
    }
}

std::string Aggregator::StatusPage(const std::string& base) const
{
    std::lock_guard lock(mutex_);
    std::string rows;
    for (const Name& name : names_) {
        const std::string feed = EscapeMarkup(base + "rss/rdf.cgi?" + name.name);
        const std::size_t span = std::max<std::size_t>(1, name.upstreams.size());
        rows += "<tr><th scope=\"row\" rowspan=\"" + std::to_string(span) + "\"><a href=\"" + feed +
                "\">" + EscapeMarkup(name.name) + "</a><br>見出し " + std::to_string(name.count) +
                " 件</th>";
        if (name.upstreams.empty())
            rows +=
                "<td colspan=\"4\">取得元のフィードがありません (空のフィードを配信)</td></tr>\n";
        for (std::size_t k = 0; k < name.upstreams.size(); ++k) {
            const Upstream& upstream = upstreams_[name.upstreams[k]];
            if (k > 0)
                rows += "<tr>";
            const std::string refreshed =
                upstream.last.refreshed ? FormatUtc(upstream.last.refreshed) : "なし";
            const std::string state = upstream.running ? "取得中"
                                      : upstream.error.empty()
                                          ? (!upstream.attempted ? "未取得"
                                             : upstream.repaired ? "修復済み"
                                                                 : "正常")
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
    return "<!DOCTYPE html>\n<html lang=\"ja\"><head><meta charset=\"utf-8\">"
           "<title>Ombrel 集約サービス</title><style>"
           "table{border-collapse:collapse}th,td{border:1px solid #999;padding:4px;"
           "text-align:left;vertical-align:top}.error{color:#a00}</style></head>\n"
           "<body><h1>Ombrel 集約サービス</h1>\n<p>" +
           std::to_string(config_.refreshInterval.count() / 60) +
           " 分ごとに更新し、1 つのフィードに見出しを最大 " + std::to_string(config_.maxItems) +
           " 件まで配信します。見出しのキャッシュ " + EscapeMarkup(cacheFile_.string()) + ": " +
           EscapeMarkup(cacheState_) + "。" + EscapeMarkup(ProxyStateOf(config_)) +
           "</p>\n<table><thead><tr><th scope=\"col\">フィード</th>"
           "<th scope=\"col\">取得元</th><th scope=\"col\">最終更新</th>"
           "<th scope=\"col\">見出し数</th><th scope=\"col\">最後の取得</th></tr></thead>\n"
           "<tbody>\n" +
           rows + "</tbody></table></body></html>\n";
}
