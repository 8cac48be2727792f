#pragma once

#include "FeedReading.h"
#include "UpstreamFetcher.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Reads the large documents that fetches brought, on threads of their own and the smallest
// waiting first: reading a large or hostile one never holds up the transfers of the others,
// nor, with a second reader, a good one.
class DocumentReaders {
public:
    // A fetch that has ended, its document read when it brought one.
    struct Fetched {
        std::size_t index = 0;
        FetchResult result;
        std::optional<FeedContents> contents;
    };

    // read is called on a reader after each document, outside the readers' lock.
    explicit DocumentReaders(std::function<void()> read);
    // Stops the readers and waits for them.
    ~DocumentReaders();
    DocumentReaders(const DocumentReaders&) = delete;
    DocumentReaders& operator=(const DocumentReaders&) = delete;

    void Start(unsigned readers);
    // No reader takes a further document.
    void Stop();
    void Add(Fetched fetched);
    bool AnyRead() const;
    // What was read since the last call.
    std::vector<Fetched> TakeRead();

    // Reads the document a fetch brought, if any, into its contents or its error.
    static void Read(Fetched& fetched);

private:
    void Run();

    const std::function<void()> read_;
    mutable std::mutex mutex_;
    std::condition_variable readable_;
    std::vector<Fetched> unread_;
    std::vector<Fetched> done_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
