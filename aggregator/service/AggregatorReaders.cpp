/*
 * Runs the reader thread: ReadDocuments takes parked documents from unread_, parses them outside
 * the lock, puts them on read_ and wakes the refresh loop through changed_ and fetcher_.Wakeup.
 * ReadDocument turns a fresh body into contents or an error.
 */
#include "AggregatorState.h"

#include "Exception.h"
#include "FeedReading.h"

#include <algorithm>
#include <malloc.h>

void Aggregator::ReadDocuments()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        readable_.wait(lock, [this] { return stopping_ || !unread_.empty(); });
        // Stopping wins over documents still waiting, which are left unread.
        if (stopping_)
            return;
        // Reading takes time in proportion to size: the smallest first keeps the waits short.
        const auto next = std::min_element(unread_.begin(), unread_.end(),
                                           [](const Fetched& a, const Fetched& b) {
                                               return a.result.body.size() < b.result.body.size();
                                           });
        Fetched fetched = std::move(*next);
        unread_.erase(next);
        // Unlocked while parsing, so requests and the refresh loop are not held up.
        lock.unlock();
        ReadDocument(fetched);
        // Returns the heap peak of the parse to the system.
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
    // The body is dropped whether reading succeeded or failed.
    result.body = std::string();
}
