/*
 * A pool of reader threads that parses the fetched documents handed over by Add. Each thread waits
 * on the condition variable, takes the unread fetch with the smallest body, reads it outside the
 * lock, moves it to done_ and then calls read_; TakeRead collects those results. Nothing is read
 * until Start runs, and destruction stops and joins every thread.
 */
#include "DocumentReaders.h"

#include "Exception.h"

#include <algorithm>
#include <malloc.h>
#include <utility>

DocumentReaders::DocumentReaders(std::function<void()> read) : read_(std::move(read)) {}

DocumentReaders::~DocumentReaders()
{
    Stop();
    for (std::thread& thread : threads_)
        thread.join();
}

void DocumentReaders::Start(unsigned readers)
{
    for (unsigned i = 0; i < readers; ++i)
        threads_.emplace_back(&DocumentReaders::Run, this);
}

void DocumentReaders::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    readable_.notify_all();
}

void DocumentReaders::Add(Fetched fetched)
{
    {
        std::lock_guard lock(mutex_);
        unread_.push_back(std::move(fetched));
    }
    readable_.notify_all();
}

bool DocumentReaders::AnyRead() const
{
    std::lock_guard lock(mutex_);
    return !done_.empty();
}

std::vector<DocumentReaders::Fetched> DocumentReaders::TakeRead()
{
    std::lock_guard lock(mutex_);
    return std::exchange(done_, {});
}

void DocumentReaders::Run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        readable_.wait(lock, [this] { return stopping_ || !unread_.empty(); });
        // Once stopping, fetches still in unread_ are never read.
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
        Read(fetched);
        // Hands back to the system the memory a large freed body held.
        malloc_trim(0);
        lock.lock();
        done_.push_back(std::move(fetched));
        lock.unlock();
        // Called after the lock is released, so it may call AnyRead or TakeRead without deadlock.
        read_();
        lock.lock();
    }
}

void DocumentReaders::Read(Fetched& fetched)
{
    FetchResult& result = fetched.result;
    // Only a Fresh outcome carries a body; other fetches pass through unchanged.
    if (result.outcome != FetchResult::Outcome::Fresh)
        return;
    try {
        fetched.contents = ReadFeedContents(result.body, result.finalUrl, result.charset);
    } catch (const Exception& e) {
        result.error = e.Message;
    } catch (const std::exception& e) {
        result.error = std::string("cannot read the feed: ") + e.what();
    }
    // The body is dropped whether reading succeeded or failed, leaving only contents or error.
    result.body = std::string();
}
