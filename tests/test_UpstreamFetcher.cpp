// The fetcher of upstream feeds: the order transfers come back in, and the addresses it takes.

#include "AddressKind.h"
#include "LoopbackServer.h"
#include "RssText.h"
#include "UpstreamFetcher.h"
#include "WaitUntil.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Starts a fetch from server and polls on for about 300 ms once it has been asked, so that its
// reply is under way before the next fetch starts.
void StartAhead(UpstreamFetcher& fetcher, std::size_t id, const LoopbackServer& server)
{
    fetcher.Start(id, server.Url("/ahead"), "", "");
    for (int tries = 0; tries < 1000 && server.Requests().empty(); ++tries)
        ASSERT_TRUE(fetcher.Poll(10ms).empty());
    for (int polls = 0; polls < 30; ++polls)
        ASSERT_TRUE(fetcher.Poll(10ms).empty());
}

} // namespace

// A fetch that ends before the wait comes back from that poll: the refresher once sat a whole
// wait on replies already in, and a cold start took a second longer than its slowest upstream.
TEST(UpstreamFetcher, WhatHasEndedComesBackWithoutTheWait)
{
    std::promise<void> answer;
    const std::shared_future<void> answered = answer.get_future().share();
    LoopbackServer upstream([answered](const std::string&) {
        answered.wait();
        return LoopbackServer::Respond(200, "OK", Rss({{"ended", "http://e/1", ""}}));
    });
    UpstreamFetcher fetcher{UpstreamFetcher::Limits{}};
    fetcher.Start(7, upstream.Url("/feed"), "", "");
    // Connected and asked, so that the next poll finds the whole reply waiting.
    std::vector<std::pair<std::size_t, FetchResult>> ended;
    for (int tries = 0; tries < 1000 && upstream.Requests().empty() && ended.empty(); ++tries)
        ended = fetcher.Poll(10ms);
    answer.set_value();
    ASSERT_TRUE(ended.empty());
    ASSERT_TRUE(WaitUntil([&] { return upstream.Closed() == 1; }, 10s));

    std::mutex mutex;
    std::condition_variable done;
    bool returned = false;
    std::atomic<bool> woken{false};
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, 30s, [&] { return returned; })) {
            woken = true;
            fetcher.Wakeup();
        }
    });
    while (ended.empty() && !woken)
        ended = fetcher.Poll(std::chrono::minutes(10));
    {
        std::lock_guard lock(mutex);
        returned = true;
    }
    done.notify_all();
    watchdog.join();
    EXPECT_FALSE(woken);
    ASSERT_EQ(1u, ended.size());
    EXPECT_EQ(7u, ended.front().first);
    EXPECT_EQ(FetchResult::Outcome::Fresh, ended.front().second.outcome);
}

// A transfer past the memory budget that stops sending holds no smaller one back: the smaller
// one fits beside it and ends while the large one still waits for its bytes.
TEST(UpstreamFetcher, ALargeTransferBeyondTheBudgetHoldsNoSmallerOneBack)
{
    const std::string part(512 * 1024, 'x');
    struct Large {
        const char* shape;
        std::string head;
        std::string body;
    } const rows[] = {
        {"announced", "Content-Length: 1048576\r\n", part},
        {"chunked", "Transfer-Encoding: chunked\r\n", "80000\r\n" + part + "\r\n"},
    };
    for (const Large& row : rows) {
        SCOPED_TRACE(row.shape);
        LoopbackServer large([&row](const std::string&) {
            return LoopbackServer::Reply{"HTTP/1.1 200 OK\r\n" + row.head + "\r\n" + row.body, 20s};
        });
        LoopbackServer small([](const std::string&) {
            return LoopbackServer::Respond(200, "OK", std::string(100 * 1024, 's'));
        });
        UpstreamFetcher::Limits limits;
        limits.bodyBudgetBytes = 64 * 1024;
        limits.maxBodyBytes = 1024 * 1024;
        limits.stallTimeout = 10s;
        UpstreamFetcher fetcher(limits);
        // The large one's half is in (and past the budget) before the small one asks.
        ASSERT_NO_FATAL_FAILURE(StartAhead(fetcher, 1, large));
        fetcher.Start(2, small.Url("/small"), "", "");
        std::vector<std::pair<std::size_t, FetchResult>> ended;
        const auto deadline = std::chrono::steady_clock::now() + 8s;
        while (ended.empty() && std::chrono::steady_clock::now() < deadline)
            ended = fetcher.Poll(50ms);
        ASSERT_EQ(1u, ended.size());
        EXPECT_EQ(2u, ended.front().first);
        EXPECT_EQ(FetchResult::Outcome::Fresh, ended.front().second.outcome);
        EXPECT_EQ(100u * 1024, ended.front().second.body.size());
        EXPECT_TRUE(fetcher.Fetching(1));
    }
}

// The transfer nearest its end receives first, unless it stops or trickles, which its pace so far
// would not tell soon enough alone.
TEST(UpstreamFetcher, TheTransferNearestItsEndGoesFirst)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n";
    const std::string body(1024 * 1024, 's');
    const std::string largeBody(8 * 1024 * 1024, 'l');
    const LoopbackServer::Reply announced = LoopbackServer::Respond(200, "OK", largeBody);
    const LoopbackServer::Reply chunked{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                        "800000\r\n" +
                                        largeBody + "\r\n0\r\n\r\n"};
    struct Row {
        const char* shape;
        LoopbackServer::Reply small;
        const LoopbackServer::Reply& large;
        std::size_t first; // of the small (2) and the large (1) transfer, the one that ends first
    } const rows[] = {
        {"receiving", {head + body, 0ms, 40ms, 64 * 1024}, announced, 2},
        {"receiving beside one of unknown length", {head + body, 0ms, 40ms, 64 * 1024}, chunked, 2},
        {"stopped near its end", {head + body.substr(0, 960 * 1024), 20s}, announced, 1},
        {"trickling", {head + body, 0ms, 50ms, 1024}, announced, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shape);
        LoopbackServer small([&row](const std::string&) { return row.small; });
        LoopbackServer large([&row](const std::string&) { return row.large; });
        UpstreamFetcher::Limits limits;
        limits.stallTimeout = 10s;
        UpstreamFetcher fetcher(limits);
        // The small one receives before the large one asks.
        ASSERT_NO_FATAL_FAILURE(StartAhead(fetcher, 2, small));
        fetcher.Start(1, large.Url("/large"), "", "");
        std::vector<std::size_t> ended;
        // Well within the longest hold, so that a leader that no longer leads must let go.
        const auto deadline = std::chrono::steady_clock::now() + 4s;
        const std::size_t expected = row.first == 2 ? 2 : 1;
        while (ended.size() < expected && std::chrono::steady_clock::now() < deadline)
            for (auto& [id, result] : fetcher.Poll(50ms)) {
                EXPECT_EQ(FetchResult::Outcome::Fresh, result.outcome) << result.error;
                ended.push_back(id);
            }
        ASSERT_EQ(expected, ended.size());
        EXPECT_EQ(row.first, ended.front());
        EXPECT_EQ(row.first == 1, fetcher.Fetching(2));
    }
}

// What an address counts as, where a redirect may lead only when the address asked for does.
TEST(UpstreamFetcher, AddressKinds)
{
    const std::pair<const char*, AddressKind> rows[] = {
        {"93.184.216.34", AddressKind::Public},
        {"2606:4700::1", AddressKind::Public},
        {"172.32.0.1", AddressKind::Public},
        {"example.org", AddressKind::Public},
        {"notlocalhost", AddressKind::Public},
        {"127.0.0.1", AddressKind::Loopback},
        {"127.255.0.9", AddressKind::Loopback},
        {"[::1]", AddressKind::Loopback},
        {"::ffff:127.0.0.1", AddressKind::Loopback},
        {"localhost", AddressKind::Loopback},
        {"Feeds.LOCALHOST.", AddressKind::Loopback},
        {"169.254.169.254", AddressKind::LinkLocal},
        {"::ffff:169.254.169.254", AddressKind::LinkLocal},
        {"fe80::1%eth0", AddressKind::LinkLocal},
        {"10.1.2.3", AddressKind::Private},
        {"172.16.0.1", AddressKind::Private},
        {"172.31.255.255", AddressKind::Private},
        {"192.168.1.20", AddressKind::Private},
        {"100.64.0.1", AddressKind::Private},
        {"fc00::1", AddressKind::Private},
        {"[fd12:3456::1]", AddressKind::Private},
        {"64:ff9b::10.0.0.1", AddressKind::Private},
        {"0.0.0.0", AddressKind::Unspecified},
        {"::", AddressKind::Unspecified},
    };
    for (const auto& [host, kind] : rows)
        EXPECT_EQ(static_cast<int>(kind), static_cast<int>(KindOfHost(host))) << host;
}
