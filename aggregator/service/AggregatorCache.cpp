#include "AggregatorState.h"

#include "CacheLock.h"
#include "DateText.h"
#include "Exception.h"
#include "Text.h"

#include <algorithm>
#include <ctime>

namespace {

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

} // namespace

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
                upstream.known = earlier.known == Upstream::Known::Nothing
                                     ? Upstream::Known::Nothing
                                     : Upstream::Known::Earlier;
                upstream.repaired = earlier.repaired;
                // A fetch the previous service left unfinished starts again at once.
                if (earlier.work == Upstream::Work::Idle)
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
                upstream.known = Upstream::Known::Earlier;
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
        state = FormatUtc(static_cast<std::int64_t>(std::time(nullptr))) + " に書き込みました";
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
