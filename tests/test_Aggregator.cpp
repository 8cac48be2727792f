// The service in one process: upstreams on loopback, the reader's own retrieval and parser at
// the other end.

#include "Aggregator.h"
#include "AggregatorSetup.h"
#include "DesktopNotifier.h"
#include "EnvironmentGuard.h"
#include "Exception.h"
#include "FileText.h"
#include "HeadlineFilter.h"
#include "HttpClient.h"
#include "HttpServer.h"
#include "LoopbackServer.h"
#include "ReaderFetch.h"
#include "RssText.h"
#include "ScratchFolder.h"
#include "WaitUntil.h"
#include "XmlReader.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

ino_t InodeOf(const fs::path& file)
{
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The aggregator with its HTTP server on a free port.
struct Service {
    explicit Service(const AggregatorConfig& config, const fs::path& cache,
                     Aggregator::Timing timing = QuickTiming())
        : aggregator(config, cache, {}, timing), server(aggregator, "127.0.0.1", 0)
    {
        aggregator.ListeningOn(server.Port());
        aggregator.Start();
    }
    std::string Feed(const char* name) const { return server.Url() + "rss/rdf.cgi?" + name; }

    Aggregator aggregator;
    HttpServer server;
};

} // namespace

TEST(Aggregator, ServesMergedUpstreamsToTheReader)
{
    ScratchFolder folder("aggregator-merge");
    LoopbackServer first([](const std::string&) {
        return LoopbackServer::Respond(
            200, "OK",
            Rss({{"older", "http://a/1", "Wed, 01 May 2024 10:00:00 GMT"},
                 {"undated first", "http://a/2", ""},
                 {"newest", "http://a/3", "Fri, 03 May 2024 10:00:00 GMT"}}));
    });
    LoopbackServer second([](const std::string&) {
        return LoopbackServer::Respond(
            200, "OK",
            Rss({{"middle &amp; more", "http://b/1", "Thu, 02 May 2024 10:00:00 GMT"},
                 {"newest", "http://a/3", "Fri, 03 May 2024 10:00:00 GMT"},
                 {"undated second", "http://b/2", ""}}));
    });
    LoopbackServer atom([](const std::string&) {
        return LoopbackServer::Respond(
            200, "OK", ReadFile(fs::path(OMBREL_TEST_DATA) / "aggregator" / "atom.xml"),
            "application/atom+xml");
    });
    Service service(Config({{"InternetWatch", {first.Url("/a.rss"), second.Url("/b.rss")}},
                            {"Biztech", {atom.Url("/feed.atom")}}}),
                    folder.Path() / "cache.toml");
    ASSERT_TRUE(service.aggregator.WaitForFetches(3, 10s));

    // Undated items are as new as their first sight, here the same second or the next.
    std::vector<std::string> titles = Titles(service.Feed("InternetWatch"));
    ASSERT_EQ(5u, titles.size());
    std::sort(titles.begin(), titles.begin() + 2);
    EXPECT_EQ((std::vector<std::string>{"undated first", "undated second", "newest",
                                        "middle & more", "older"}),
              titles);
    const auto atomRows = ReaderFetch(service.Feed("Biztech"));
    ASSERT_EQ(3u, atomRows.size());
    EXPECT_EQ("Only a summary and no link", atomRows[0].first);
    EXPECT_EQ("Plain <b> stays", atomRows[1].first);
    EXPECT_EQ(atom.Url("/2024/first"), atomRows[1].second);
    // A name without upstreams is a feed without items; an unknown name is not found.
    EXPECT_TRUE(ReaderFetch(service.Feed("ZDNet")).empty());
    try {
        ReaderFetch(service.Feed("Nothing"));
        ADD_FAILURE() << "an unknown name was served";
    } catch (const EHTTPProtocolException& e) {
        EXPECT_EQ("404 Not Found", e.Message);
    }
    const std::string status = service.aggregator.StatusPage("http://h/");
    EXPECT_NE(std::string::npos, status.find(first.Url("/a.rss")));
    EXPECT_NE(std::string::npos, status.find("取得元のフィードがありません"));
    // The guide the sample feeds pointed to stays where it was.
    EXPECT_TRUE(service.aggregator.Page("/guide", "http://h/"));
}

// A feed that lists its oldest items first still shows its newest, and only what can be served
// is kept.
TEST(Aggregator, NewestFirstBeforeTheCut)
{
    ScratchFolder folder("aggregator-order");
    LoopbackServer upstream([](const std::string&) {
        return LoopbackServer::Respond(
            200, "OK",
            Rss({{"undated", "http://a/0", ""},
                 {"oldest", "http://a/1", "Mon, 01 Jan 2024 10:00:00 GMT"},
                 {"older", "http://a/2", "Tue, 02 Jan 2024 10:00:00 GMT"},
                 {"newer", "http://a/3", "Wed, 03 Jan 2024 10:00:00 GMT"},
                 {"newest", "http://a/4", "Thu, 04 Jan 2024 10:00:00 GMT"}}));
    });
    const fs::path cache = folder.Path() / "cache.toml";
    AggregatorConfig config = Config({{"ZDNet", {upstream.Url("/feed")}}});
    config.maxItems = 2;
    {
        Service service(config, cache);
        ASSERT_TRUE(service.aggregator.WaitForFetches(1, 10s));
        EXPECT_EQ((std::vector<std::string>{"undated", "newest"}), Titles(service.Feed("ZDNet")));
        // Compressed bodies are asked for.
        EXPECT_NE(std::string::npos, upstream.Requests().at(0).find("Accept-Encoding: "));
    }
    EXPECT_EQ(2u, LoadCache(cache).at(upstream.Url("/feed")).headlines.size());
}

// An item without a date, or dated far ahead, is as new as the first time the service saw it,
// across fetches and restarts; items that share a link in one feed are all served.
TEST(Aggregator, FirstSightDatesTheUndated)
{
    ScratchFolder folder("aggregator-first-sight");
    std::atomic<int> served{0};
    LoopbackServer upstream([&](const std::string&) {
        std::vector<RssItem> items = {{"undated", "http://a/0", ""},
                                      {"far ahead", "http://a/1", "Thu, 01 Jan 2099 10:00:00 GMT"},
                                      {"same link", "http://a/1", "Wed, 03 Jan 2024 10:00:00 GMT"},
                                      {"dated", "http://a/2", "Thu, 04 Jan 2024 10:00:00 GMT"}};
        if (++served > 1)
            items.insert(items.begin(), RssItem{"new undated", "http://a/3", ""});
        return LoopbackServer::Respond(200, "OK", Rss(items));
    });
    const fs::path cache = folder.Path() / "cache.toml";
    AggregatorConfig config = Config({{"ZDNet", {upstream.Url("/feed")}}});
    config.markSeen = false; // the order alone, without the separator
    const auto dateOf = [&](const std::string& title) {
        const CacheContents contents = LoadCache(cache);
        for (const Headline& headline : contents.at(upstream.Url("/feed")).headlines)
            if (headline.title == title)
                return headline.date.value_or(-1);
        return std::int64_t{-1};
    };
    const std::int64_t before = std::time(nullptr);
    {
        Service service(config, cache);
        ASSERT_TRUE(service.aggregator.WaitForFetches(1, 10s));
        EXPECT_EQ((std::vector<std::string>{"undated", "far ahead", "dated", "same link"}),
                  Titles(service.Feed("ZDNet")));
    }
    const std::int64_t firstSight = dateOf("undated");
    EXPECT_GE(firstSight, before);
    EXPECT_EQ(firstSight, dateOf("far ahead"));
    ASSERT_TRUE(WaitUntil([&] { return std::time(nullptr) > firstSight; }, 3s));
    {
        Service service(config, cache);
        ASSERT_TRUE(service.aggregator.WaitForFetches(1, 10s));
        EXPECT_EQ(
            (std::vector<std::string>{"new undated", "undated", "far ahead", "dated", "same link"}),
            Titles(service.Feed("ZDNet")));
    }
    EXPECT_EQ(firstSight, dateOf("undated"));
    EXPECT_GT(dateOf("new undated"), firstSight);
}

// A document that strict XML refuses is served as far as a browser would show it, and its state
// says it was repaired.
TEST(Aggregator, RepairedFeedsAreServedAndSaySo)
{
    ScratchFolder folder("aggregator-repaired");
    LoopbackServer upstream([](const std::string&) {
        return LoopbackServer::Respond(
            200, "OK", "<rss><channel><item><title>Fish & Chips</title><link>http://a/1</link>");
    });
    Service service(Config({{"Linux24", {upstream.Url("/feed")}}}), folder.Path() / "c.toml");
    ASSERT_TRUE(service.aggregator.WaitForFetches(1, 10s));
    EXPECT_EQ((std::vector<std::string>{"Fish & Chips"}), Titles(service.Feed("Linux24")));
    EXPECT_NE(std::string::npos, service.aggregator.StatusPage("http://h/").find("修復済み"));
    EXPECT_NE(std::string::npos, service.aggregator.Status().ToJson().find("\"repaired\":true"));
}

// A URL that cannot be fetched is reported against its feed; every other feed is served.
TEST(Aggregator, ABadUrlFailsOnlyItsFeed)
{
    ScratchFolder folder("aggregator-bad-url");
    LoopbackServer upstream([](const std::string&) {
        return LoopbackServer::Respond(200, "OK", Rss({{"good", "http://a/1", ""}}));
    });
    Service service(Config({{"Linux24", {" " + upstream.Url("/feed"), upstream.Url("/feed")}},
                            {"ZDNet", {"feed://example.org/"}}}),
                    folder.Path() / "c.toml");
    ASSERT_TRUE(service.aggregator.WaitForFetches(3, 10s));
    EXPECT_EQ((std::vector<std::string>{"good"}), Titles(service.Feed("Linux24")));
    const std::string status = service.aggregator.StatusPage("http://h/");
    EXPECT_NE(std::string::npos,
              status.find("&#34;feed://example.org/&#34; is not an http or https URL"))
        << status;
}

// Large bodies wait their turn for memory, are read two at a time, and every one arrives whole.
TEST(Aggregator, BodiesWaitForRoom)
{
    ScratchFolder folder("aggregator-budget");
    std::vector<RssItem> items;
    for (int i = 0; i < 3000; ++i)
        items.push_back({"item " + std::to_string(i), "http://a/" + std::to_string(i),
                         "Mon, 01 Jan 2024 10:00:00 GMT"});
    items.push_back({"last and newest", "http://a/last", "Fri, 05 Jan 2024 10:00:00 GMT"});
    LoopbackServer upstream([feed = Rss(items)](const std::string&) {
        return LoopbackServer::Respond(200, "OK", feed);
    });
    std::map<std::string, std::vector<std::string>> sources;
    for (std::size_t i = 0; i < 4; ++i)
        sources[BuiltInFeedNames()[i]] = {upstream.Url("/" + std::to_string(i))};
    Aggregator::Timing timing = QuickTiming();
    timing.limits.bodyBudgetBytes = 16 * 1024;
    timing.limits.maxBodyBytes = 1024 * 1024;
    Service service(Config(sources), folder.Path() / "c.toml", timing);
    ASSERT_TRUE(service.aggregator.WaitForFetches(4, 20s));
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ("last and newest", Titles(service.Feed(BuiltInFeedNames()[i])).at(0));
}

TEST(Aggregator, ConditionalRequestsKeepTheItems)
{
    ScratchFolder folder("aggregator-304");
    std::atomic<int> full{0}, unchanged{0};
    LoopbackServer upstream([&](const std::string& request) {
        if (request.find("If-None-Match: \"v1\"") != std::string::npos &&
            request.find("If-Modified-Since: Wed, 01 May 2024 10:00:00 GMT") != std::string::npos) {
            ++unchanged;
            return LoopbackServer::Reply{"HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n"
                                         "Connection: close\r\n\r\n"};
        }
        ++full;
        auto reply = LoopbackServer::Respond(200, "OK", Rss({{"kept", "http://a/1", ""}}));
        reply.bytes.insert(reply.bytes.find("\r\n") + 2,
                           "ETag: \"v1\"\r\nLast-Modified: Wed, 01 May 2024 10:00:00 GMT\r\n");
        return reply;
    });
    AggregatorConfig config = Config({{"NikkeiIT", {upstream.Url("/feed")}}});
    config.refreshInterval = 1s;
    Service service(config, folder.Path() / "cache.toml");
    ASSERT_TRUE(service.aggregator.WaitForFetches(3, 10s));
    EXPECT_EQ(1, full.load());
    EXPECT_GE(unchanged.load(), 2);
    EXPECT_EQ((std::vector<std::string>{"kept"}), Titles(service.Feed("NikkeiIT")));
}

// Each fault ends in words on the status page, and the last good items stay served.
TEST(Aggregator, FailuresKeepTheLastGoodItems)
{
    ScratchFolder folder("aggregator-faults");
    struct Fault {
        std::string reply;
        const char* words;
        std::chrono::milliseconds stall{0};
    };
    std::vector<Fault> faults = {
        {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
         "HTTP 500 Internal Server Error"},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "HTTP 404 Not Found"},
        {"HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\n\r\n",
         "HTTP 429 Too Many Requests"},
        {LoopbackServer::Respond(200, "OK", "<!DOCTYPE html><html><p>hi</html>", "text/html").bytes,
         "HTML page"},
        {LoopbackServer::Respond(200, "OK", "{\"feed\": \"json\"}").bytes,
         "not a well-formed feed"},
        {LoopbackServer::Respond(200, "OK", std::string(300 * 1024, ' ')).bytes, "larger than"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40000\r\n" +
             std::string(0x40000, ' ') + "\r\n40000\r\n" + std::string(0x40000, ' ') +
             "\r\n0\r\n\r\n",
         "larger than"},
        {"HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n",
         "more than 5 redirects"},
        // An upgrade to https is followed (and meets no server here); other schemes are not.
        {"HTTP/1.1 301 Moved\r\nLocation: https://127.0.0.1:" +
             std::to_string(LoopbackServer::ClosedPort()) + "/\r\nContent-Length: 0\r\n\r\n",
         "cannot connect"},
        {"HTTP/1.1 301 Moved\r\nLocation: ftp://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
         "another scheme is not followed (ftp://127.0.0.1:1/)"},
        {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "the reply is not HTTP (no status line)"},
        {"HTTP/1.1 503 Gone\x01\x1b[31m away\r\nContent-Length: 0\r\n\r\n",
         "HTTP 503 Gone  [31m away"},
        // Within the transfer's own limit (5 s): the stall detection ended it.
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<rss>", "nothing received for 3 s", 10s},
    };
    std::atomic<std::size_t> served{0};
    std::atomic<std::size_t> fault{faults.size()}; // none at first
    LoopbackServer upstream([&](const std::string&) {
        ++served;
        const std::size_t now = fault.load();
        if (now < faults.size())
            return LoopbackServer::Reply{faults[now].reply, faults[now].stall};
        return LoopbackServer::Respond(200, "OK", Rss({{"good", "http://a/1", ""}}));
    });
    AggregatorConfig config = Config({{"HotWired", {upstream.Url("/feed")}}});
    config.refreshInterval = 1s;
    Service service(config, folder.Path() / "c.toml");
    ASSERT_TRUE(service.aggregator.WaitForFetches(1, 10s));
    for (std::size_t k = 0; k < faults.size(); ++k) {
        SCOPED_TRACE(faults[k].words);
        const std::size_t ended = service.aggregator.FetchesEnded();
        fault = k;
        // Retries come soon with the test's timing; wait for one that met the fault.
        ASSERT_TRUE(service.aggregator.WaitForFetches(ended + 2, 30s));
        EXPECT_NE(std::string::npos,
                  service.aggregator.StatusPage("http://h/").find(faults[k].words))
            << service.aggregator.StatusPage("http://h/");
        EXPECT_EQ((std::vector<std::string>{"good"}), Titles(service.Feed("HotWired")));
    }
}

TEST(Aggregator, RetryAfterIsHonoured)
{
    ScratchFolder folder("aggregator-429");
    LoopbackServer upstream([](const std::string&) {
        return LoopbackServer::Reply{
            "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 3600\r\nContent-Length: 0\r\n\r\n"};
    });
    Service service(Config({{"Linux24", {upstream.Url("/feed")}}}), folder.Path() / "c.toml");
    ASSERT_TRUE(service.aggregator.WaitForFetches(1, 10s));
    // Without Retry-After the test's timing would retry within 50 ms.
    EXPECT_FALSE(service.aggregator.WaitForFetches(2, 1500ms));
    EXPECT_EQ(1u, upstream.Requests().size());
}

TEST(Aggregator, RetryDelaysGrow)
{
    AggregatorConfig config = Config({});
    config.refreshInterval = 15min;
    Aggregator::Timing timing;
    timing.firstRetry = 30s;
    timing.longestRetryAfter = 24h;
    const Aggregator aggregator(config, "unused.toml", {}, timing);
    const std::tuple<int, std::optional<std::int64_t>, std::chrono::milliseconds> cases[] = {
        {1, std::nullopt, 30s},  {2, std::nullopt, 60s},   {3, std::nullopt, 120s},
        {6, std::nullopt, 900s}, {40, std::nullopt, 900s}, {1, 600, 600s},
        {6, 7200, 7200s},        {1, 365 * 86400, 86400s}, {3, 10, 120s},
        {0, std::nullopt, 30s},  {-3, std::nullopt, 30s},
    };
    for (const auto& [failures, retryAfter, delay] : cases)
        EXPECT_EQ(delay, aggregator.RetryDelay(failures, retryAfter)) << failures;
}

// Whatever the refresher meets, here a log that fails, it goes on.
TEST(Aggregator, RefresherSurvivesAnyException)
{
    ScratchFolder folder("aggregator-survive");
    LoopbackServer upstream([](const std::string&) {
        return LoopbackServer::Reply{"HTTP/1.1 500 Broken\r\nContent-Length: 0\r\n\r\n"};
    });
    Aggregator aggregator(
        Config({{"Linux24", {upstream.Url("/feed")}}}), folder.Path() / "c.toml",
        [](const std::string&) { throw std::runtime_error("the log is full"); }, QuickTiming());
    aggregator.Start();
    EXPECT_TRUE(WaitUntil([&] { return upstream.Requests().size() >= 3; }, 20s));
}

// A name with an upstream never fetched and nothing cached waits for that first fetch, a while;
// nothing else waits.
TEST(Aggregator, ColdStartWaitsForTheFirstFetchOnly)
{
    ScratchFolder folder("aggregator-cold");
    LoopbackServer stalled([](const std::string&) {
        return LoopbackServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<rss>", 60s};
    });
    LoopbackServer slow([](const std::string&) {
        std::this_thread::sleep_for(500ms);
        return LoopbackServer::Respond(200, "OK", Rss({{"slow", "http://s/1", ""}}));
    });
    Aggregator::Timing timing = QuickTiming();
    timing.limits.stallTimeout = 60s;
    timing.limits.transferTimeout = 120s;
    timing.firstFetchWait = 3s;
    const auto start = std::chrono::steady_clock::now();
    Service service(Config({{"Ascii24", {stalled.Url("/feed")}},
                            {"HotWired", {stalled.Url("/other")}},
                            {"Linux24", {slow.Url("/")}}}),
                    folder.Path() / "c.toml", timing);
    EXPECT_EQ((std::vector<std::string>{"slow"}), Titles(service.Feed("Linux24")));
    EXPECT_TRUE(Titles(service.Feed("ZDNet")).empty());
    EXPECT_TRUE(Titles(service.Feed("Ascii24")).empty());
    // The wait is one for the whole cold start, not one more for each stalled name.
    EXPECT_TRUE(Titles(service.Feed("HotWired")).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_NE(std::string::npos, service.aggregator.StatusPage("http://h/").find("取得中"));
    // The stalled fetches are still running: the answers gave up waiting for them.
    EXPECT_EQ(1u, service.aggregator.FetchesEnded());
}

TEST(Aggregator, LastCopySurvivesARestartWithTheUpstreamsGone)
{
    ScratchFolder folder("aggregator-restart");
    const fs::path cache = folder.Path() / "cache" / "aggregator-cache.toml";
    std::string url;
    {
        LoopbackServer upstream([](const std::string&) {
            return LoopbackServer::Respond(
                200, "OK", Rss({{"one", "http://a/1", ""}, {"two &lt;b&gt;", "http://a/2", ""}}));
        });
        url = upstream.Url("/feed");
        Service service(Config({{"InternetCom", {url}}}), cache);
        ASSERT_TRUE(service.aggregator.WaitForFetches(1, 10s));
    }
    ASSERT_TRUE(fs::exists(cache));
    Service service(Config({{"InternetCom", {url}}}), cache);
    const std::vector<std::string> expected{"one", "two"};
    EXPECT_EQ(expected, Titles(service.Feed("InternetCom")));
    ASSERT_TRUE(service.aggregator.WaitForFetches(1, 10s));
    EXPECT_EQ(expected, Titles(service.Feed("InternetCom")));
    EXPECT_NE(std::string::npos, service.aggregator.StatusPage("http://h/").find("cannot connect"));
}

// The cache is written when what it holds changed, by one process at a time, and nothing it
// held is lost to a kill or a broken copy.
TEST(Aggregator, CacheFileIsTheServicesOwn)
{
    ScratchFolder folder("aggregator-own-cache");
    const fs::path cache = folder.Path() / "aggregator-cache.toml";
    std::ofstream(cache) << "[[upstream]\nbroken";
    std::ofstream(cache.string() + ".unreadable") << "an earlier copy";
    const fs::path stale = folder.Path() / ".aggregator-cache.toml.Ab12Cd";
    std::ofstream(stale) << "half a file";

    LoopbackServer upstream([](const std::string&) {
        return LoopbackServer::Respond(200, "OK", Rss({{"same", "http://a/1", ""}}));
    });
    AggregatorConfig config = Config({{"Ascii24", {upstream.Url("/feed")}}});
    config.refreshInterval = 1s;
    Service service(config, cache);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ("an earlier copy", ReadFile(cache.string() + ".unreadable"));
    EXPECT_EQ("[[upstream]\nbroken", ReadFile(cache.string() + ".unreadable.2"));

    Aggregator second(config, cache);
    try {
        second.Start();
        ADD_FAILURE() << "two services on one cache";
    } catch (const Exception& e) {
        EXPECT_NE(std::string::npos, e.Message.find("another ombrel-aggregator")) << e.Message;
    }

    ASSERT_TRUE(WaitUntil([&] { return InodeOf(cache) != 0 && !LoadCache(cache).empty(); }, 10s));
    const ino_t written = InodeOf(cache);
    const std::size_t ended = service.aggregator.FetchesEnded();
    ASSERT_TRUE(service.aggregator.WaitForFetches(ended + 2, 10s));
    EXPECT_EQ(written, InodeOf(cache)) << "an unchanged feed rewrote the cache";
}

// What another account can leave where the service keeps its files, and what comes of it: a
// link is set aside, never written through (the file it leads to stays as it was); a folder of
// the account's that others can write is closed to them, and one of another account's is
// refused, saying which and why.
TEST(Aggregator, WritesOnlyItsOwnFiles)
{
    LoopbackServer upstream([](const std::string&) {
        return LoopbackServer::Respond(200, "OK", Rss({{"one", "http://a/1", ""}}));
    });
    struct Row {
        const char* how;
        const char* link;    // made to lead to the owner's file, or nullptr
        fs::perms folder;    // of the cache's folder
        const char* refusal; // why the start is refused, or nullptr
    };
    const Row rows[] = {
        {"a link where the cache goes", "cache.toml", fs::perms::owner_all, nullptr},
        {"a link where the seen file goes", "cache-seen.toml", fs::perms::owner_all, nullptr},
        {"a link where the lock goes", "cache.toml.lock", fs::perms::owner_all,
         "it is a symbolic link"},
        {"a folder others can write", "cache.toml", fs::perms::all, nullptr},
        {"another account's folder", nullptr, fs::perms::owner_all, "belongs to another account"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.how);
        ScratchFolder folder("aggregator-own-files");
        const fs::path cacheFolder = folder.Path() / "cache";
        fs::create_directory(cacheFolder);
        const fs::path precious = folder.Path() / "precious.txt";
        std::ofstream(precious) << "the owner's own words";
        if (row.link)
            fs::create_symlink(precious, cacheFolder / row.link);
        fs::permissions(cacheFolder, row.folder);
        if (!row.link) {
            if (::geteuid() != 0) {
                std::printf("%s: needs root to give a folder to another account; skipped\n",
                            row.how);
                continue;
            }
            ASSERT_EQ(0, ::chown(cacheFolder.c_str(), ::geteuid() + 1, ::getegid()));
        }
        std::mutex mutex;
        std::string log;
        Aggregator aggregator(
            Config({{"ZDNet", {upstream.Url("/feed")}}}), cacheFolder / "cache.toml",
            [&](const std::string& line) {
                std::lock_guard lock(mutex);
                log += line + "\n";
            },
            QuickTiming());
        if (row.refusal) {
            try {
                aggregator.Start();
                ADD_FAILURE() << "started";
            } catch (const Exception& e) {
                EXPECT_NE(std::string::npos, e.Message.find(cacheFolder.string())) << e.Message;
                EXPECT_NE(std::string::npos, e.Message.find(row.refusal)) << e.Message;
            }
        } else {
            aggregator.Start();
            ASSERT_TRUE(aggregator.WaitForFetches(1, 10s));
            const auto document = aggregator.Feed("ZDNet", "");
            ASSERT_TRUE(document);
            aggregator.Shown("ZDNet", document);
            const fs::path written = cacheFolder / row.link;
            EXPECT_TRUE(WaitUntil([&] { return fs::is_regular_file(fs::symlink_status(written)); }))
                << "the service writes a file of its own in the link's place";
            EXPECT_TRUE(fs::is_symlink(written.string() + ".unreadable"));
            EXPECT_EQ(fs::perms::none, fs::status(cacheFolder).permissions() &
                                           (fs::perms::group_write | fs::perms::others_write));
            std::lock_guard lock(mutex);
            EXPECT_NE(std::string::npos,
                      log.find("is not the service's own: it is a symbolic link"))
                << log;
        }
        EXPECT_EQ("the owner's own words", ReadFile(precious));
    }
}

// A write that fails (a full disk) is tried again, and the cache catches up once it can.
TEST(Aggregator, AFailedCacheWriteIsTriedAgain)
{
    ScratchFolder folder("aggregator-retry");
    const fs::path cache = folder.Path() / "cache.toml";
    LoopbackServer upstream([](const std::string&) {
        return LoopbackServer::Respond(200, "OK", Rss({{"kept", "http://a/1", ""}}));
    });
    std::mutex mutex;
    std::string log;
    Aggregator aggregator(
        Config({{"Biztech", {upstream.Url("/feed")}}}), cache,
        [&](const std::string& line) {
            std::lock_guard lock(mutex);
            log += line + "\n";
        },
        QuickTiming());
    {
        // A file size limit fails the write as a full disk would.
        struct Limit {
            rlimit saved{};
            Limit()
            {
                std::signal(SIGXFSZ, SIG_IGN);
                getrlimit(RLIMIT_FSIZE, &saved);
                rlimit none = saved;
                none.rlim_cur = 1;
                setrlimit(RLIMIT_FSIZE, &none);
            }
            ~Limit()
            {
                setrlimit(RLIMIT_FSIZE, &saved);
                std::signal(SIGXFSZ, SIG_DFL);
            }
        } limit;
        aggregator.Start();
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard lock(mutex);
            return log.find("it is tried again") != std::string::npos;
        }));
    }
    EXPECT_TRUE(WaitUntil([&] { return !LoadCache(cache).empty(); }, 10s))
        << "the cache was not written once the disk had room";
}

// The channel links to where the reader finds the service, never to a wildcard or port 0.
TEST(Aggregator, ChannelLinksWhereTheServiceAnswers)
{
    const std::pair<const char*, const char*> cases[] = {
        {"0.0.0.0", "http://127.0.0.1:4321/"},
        {"::", "http://[::1]:4321/"},
        {"192.168.1.2", "http://192.168.1.2:4321/"},
        {"fe80::1", "http://[fe80::1]:4321/"},
    };
    for (const auto& [host, link] : cases) {
        ScratchFolder folder("aggregator-channel");
        AggregatorConfig config = Config({});
        config.listenHost = host;
        config.listenPort = 0;
        Aggregator aggregator(config, folder.Path() / "c.toml");
        aggregator.Start();
        aggregator.ListeningOn(4321);
        const auto document = aggregator.Feed("Biztech", "");
        const std::string feed = document ? *document : "";
        EXPECT_NE(std::string::npos, feed.find("<link>" + std::string(link) + "</link>"))
            << host << ": " << feed;
    }
}

// Debian's Xerces leaks a little with every document that has a DOCTYPE; months of OPML
// imports and reader cycles must not add up.
TEST(Aggregator, MemoryStaysFlatOverManyParsesWithADoctype)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's allocator keeps its own books: only what is freed early is checked.
    constexpr int times = 150;
    constexpr bool measured = false;
#else
    constexpr int times = 10000;
    constexpr bool measured = true;
#endif
    const std::string feed =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE rss PUBLIC \"-//Netscape Communications//DTD RSS "
        "0.91//EN\" \"http://my.netscape.com/publish/formats/rss-0.91.dtd\">\n<rss "
        "version=\"0.91\"><channel><title>t</title><item><title>caf&eacute;</title>"
        "<link>http://a/1</link></item></channel></rss>\n";
    XmlReader xml;
    const auto parse = [&](int times) {
        for (int i = 0; i < times; ++i)
            ASSERT_NE(nullptr, xml.ParseBytes(feed, "http://a/feed"));
    };
    parse(200);
    const std::size_t before = mallinfo2().uordblks;
    parse(times);
    const std::size_t after = mallinfo2().uordblks;
    if (measured) {
        EXPECT_LT(after, before + 256 * 1024) << before << " -> " << after << " bytes in use";
    }
}

// Where the new headlines end: a separator between what is new since the last answer and what
// that answer held, kept across a restart and forgotten when the name's feeds change.
TEST(Aggregator, SeparatorMarksWhatTheLastAnswerHeld)
{
    ScratchFolder folder("aggregator-seen");
    std::mutex mutex;
    std::vector<RssItem> items = {{"c", "http://a/c", "Wed, 03 Jan 2024 10:00:00 GMT"},
                                  {"b", "http://a/b", "Tue, 02 Jan 2024 10:00:00 GMT"},
                                  {"a", "http://a/a", "Mon, 01 Jan 2024 10:00:00 GMT"}};
    LoopbackServer upstream([&](const std::string&) {
        std::lock_guard lock(mutex);
        return LoopbackServer::Respond(200, "OK", Rss(items));
    });
    LoopbackServer other([](const std::string&) {
        return LoopbackServer::Respond(200, "OK",
                                       Rss({{"x", "http://b/x", "Sun, 31 Dec 2023 10:00:00 GMT"}}));
    });
    const auto add = [&](const RssItem& item) {
        std::lock_guard lock(mutex);
        items.insert(items.begin(), item);
    };
    const fs::path cache = folder.Path() / "aggregator-cache.toml";
    AggregatorConfig config = Config({{"HotWired", {upstream.Url("/feed")}}});
    config.refreshInterval = 1s;
    config.maxItems = 4;
    const std::string separator = "――― ここから下は前回表示した見出し ―――";
    {
        Service service(config, cache);
        ASSERT_TRUE(service.aggregator.WaitForFetches(1, 10s));
        EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), Titles(service.Feed("HotWired")))
            << "nothing to mark on the first answer";
        EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), Titles(service.Feed("HotWired")))
            << "nor when nothing changed";
        add({"d", "http://a/d", "Thu, 04 Jan 2024 10:00:00 GMT"});
        add({"e", "http://a/e", "Fri, 05 Jan 2024 10:00:00 GMT"});
        const std::size_t before = service.aggregator.FetchesEnded();
        ASSERT_TRUE(service.aggregator.WaitForFetches(before + 2, 10s));
        const auto rows = ReaderFetch(service.Feed("HotWired"));
        std::vector<std::string> titles;
        for (const auto& row : rows)
            titles.push_back(row.first);
        // Four headlines and the separator, which does not count against max_items.
        EXPECT_EQ((std::vector<std::string>{"e", "d", separator, "c", "b"}), titles);
        ASSERT_EQ(5u, rows.size());
        EXPECT_EQ(service.server.Url() + "seen", rows[2].second);
        const auto page = service.aggregator.Page("/seen", service.server.Url());
        ASSERT_TRUE(page);
        EXPECT_NE(std::string::npos, page->find("mark_seen = false"));
    }
    // A restart remembers what was served last.
    add({"f", "http://a/f", "Sat, 06 Jan 2024 10:00:00 GMT"});
    {
        Service service(config, cache);
        ASSERT_TRUE(service.aggregator.WaitForFetches(1, 10s));
        EXPECT_EQ((std::vector<std::string>{"f", separator, "e", "d", "c"}),
                  Titles(service.Feed("HotWired")));
    }
    // Another feed behind the name starts it afresh.
    add({"g", "http://a/g", "Sun, 07 Jan 2024 10:00:00 GMT"});
    config.sources[3].second.push_back(other.Url("/feed"));
    {
        Service service(config, cache);
        ASSERT_TRUE(service.aggregator.WaitForFetches(2, 10s));
        EXPECT_EQ((std::vector<std::string>{"g", "f", "e", "d"}), Titles(service.Feed("HotWired")));
    }
    // And none at all when the configuration says so.
    add({"h", "http://a/h", "Mon, 08 Jan 2024 10:00:00 GMT"});
    config.markSeen = false;
    {
        Service service(config, cache);
        ASSERT_TRUE(service.aggregator.WaitForFetches(2, 10s));
        EXPECT_EQ((std::vector<std::string>{"h", "g", "f", "e"}), Titles(service.Feed("HotWired")));
    }
}

// Filters per name, matched without regard to case or width, come before the cut to max_items.
TEST(Aggregator, FiltersComeBeforeTheCut)
{
    ScratchFolder folder("aggregator-filters");
    LoopbackServer upstream([](const std::string&) {
        return LoopbackServer::Respond(
            200, "OK",
            Rss({{"ＰＲ：新製品のお知らせ", "http://a/1", "Sat, 06 Jan 2024 10:00:00 GMT"},
                 {"Linux カーネル 6.8 リリース", "http://a/2", "Fri, 05 Jan 2024 10:00:00 GMT"},
                 {"広告 セール情報", "http://a/3", "Thu, 04 Jan 2024 10:00:00 GMT"},
                 {"the pr team grows", "http://a/4", "Wed, 03 Jan 2024 10:00:00 GMT"},
                 {"Linux Mint released", "http://a/5", "Tue, 02 Jan 2024 10:00:00 GMT"},
                 {"Rust 1.80", "http://a/6", "Mon, 01 Jan 2024 10:00:00 GMT"}}));
    });
    struct Row {
        const char* name;
        HeadlineFilterWords words;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"InternetWatch", {}, {"ＰＲ：新製品のお知らせ", "Linux カーネル 6.8 リリース"}},
        // Full-width "ＰＲ" and lower-case "pr" are both "PR".
        {"Biztech", {{"PR", "広告"}, {}}, {"Linux カーネル 6.8 リリース", "Linux Mint released"}},
        {"NikkeiIT", {{}, {"ｌｉｎｕｘ"}}, {"Linux カーネル 6.8 リリース", "Linux Mint released"}},
        {"HotWired", {{"LINUX"}, {"pr", "RUST"}}, {"ＰＲ：新製品のお知らせ", "the pr team grows"}},
        // Half-width katakana match full-width.
        {"ZDNet", {{"ﾘﾘｰｽ", "Released"}, {}}, {"ＰＲ：新製品のお知らせ", "広告 セール情報"}},
        {"InternetCom", {{}, {"rust"}}, {"Rust 1.80"}},
    };
    std::map<std::string, std::vector<std::string>> sources;
    for (const Row& row : rows)
        sources[row.name] = {upstream.Url("/feed")};
    AggregatorConfig config = Config(sources);
    config.maxItems = 2;
    for (const Row& row : rows)
        config.filters[row.name] = row.words;
    Service service(config, folder.Path() / "cache.toml");
    ASSERT_TRUE(service.aggregator.WaitForFetches(1, 10s));
    for (const Row& row : rows)
        EXPECT_EQ(row.expected, Titles(service.Feed(row.name))) << row.name;
}

// A filter goes through a fetch's headlines without the lock that requests wait on: while it
// runs, other names and the status page answer.
TEST(Aggregator, AFilterHoldsNoOtherRequestUp)
{
    ScratchFolder folder("aggregator-filter-aside");
    std::atomic<bool> armed{false};
    // Fails until the test is ready for its filter to run.
    LoopbackServer large([&](const std::string&) {
        if (!armed)
            return LoopbackServer::Respond(503, "Service Unavailable", "");
        return LoopbackServer::Respond(
            200, "OK",
            Rss({{"PR: a sale", "http://l/1", ""}, {"news of the day", "http://l/2", ""}}));
    });
    LoopbackServer small([](const std::string&) {
        return LoopbackServer::Respond(200, "OK", Rss({{"other news", "http://s/1", ""}}));
    });
    AggregatorConfig config =
        Config({{"InternetWatch", {large.Url("/feed")}}, {"Biztech", {small.Url("/feed")}}});
    config.filters["InternetWatch"] = {{"pr"}, {}};

    std::mutex mutex;
    std::condition_variable moved;
    bool filtering = false, released = false, heldTooLong = false;
    FilteringHook::Override hook([&] {
        if (!armed)
            return;
        std::unique_lock lock(mutex);
        filtering = true;
        moved.notify_all();
        // Bounded, so that a service that makes requests wait for the filter fails the test.
        heldTooLong = !moved.wait_for(lock, 20s, [&] { return released; });
    });
    Aggregator aggregator(config, folder.Path() / "cache.toml", {}, QuickTiming());
    HttpServer server(aggregator, "127.0.0.1", 0);
    aggregator.ListeningOn(server.Port());
    aggregator.Start();
    const std::string other = server.Url() + "rss/rdf.cgi?Biztech";
    ASSERT_EQ((std::vector<std::string>{"other news"}), Titles(other));

    armed = true;
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(moved.wait_for(lock, 20s, [&] { return filtering; }));
    }
    const std::vector<std::string> titles = Titles(other);
    const std::string status = aggregator.StatusPage(server.Url());
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    moved.notify_all();
    EXPECT_EQ((std::vector<std::string>{"other news"}), titles);
    EXPECT_NE(std::string::npos, status.find("Biztech"));
    EXPECT_TRUE(WaitUntil([&] {
        return Titles(server.Url() + "rss/rdf.cgi?InternetWatch") ==
               std::vector<std::string>{"news of the day"};
    }));
    std::lock_guard lock(mutex);
    EXPECT_FALSE(heldTooLong) << "requests waited for the filter";
}

// Controls that make text read backwards, and zero-width spaces, reach neither the reader nor
// the desktop, whether written as characters, as references, in a link that stands for a
// missing title or in an earlier version's cache; a notification escapes with the entities
// every notification server reads.
TEST(Aggregator, TitlesAndNotificationsReadAsTheyAre)
{
    ScratchFolder folder("aggregator-deceptive");
    std::atomic<int> asked{0};
    // Unchanged at first, so that what an earlier version cached is served.
    LoopbackServer upstream([&](const std::string&) {
        if (asked++ == 0)
            return LoopbackServer::Respond(304, "Not Modified", "");
        const std::string items =
            "<item><title>report\xE2\x80\xAEgnp.exe</title><link>http://a/1</link>"
            "<description>see &#x2067;this&#x2069;\xE2\x80\x8B file</description></item>"
            "<item><title>a &lt; b &amp;&#x202E; 'c'</title><link>http://a/2</link></item>"
            "<item><link>http://a/\xE2\x80\xAEtxt.exe</link></item>"
            "<item><title>first</title><link>http://a/0</link></item>";
        return LoopbackServer::Respond(
            200, "OK",
            "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>t</title>" + items +
                "</channel></rss>\n");
    });
    AggregatorConfig config = Config({{"Biztech", {upstream.Url("/feed")}}});
    config.notify = {"Biztech"};
    config.refreshInterval = 1s;
    std::mutex mutex;
    std::vector<std::string> told;
    std::size_t count = 0;
    CachedUpstream cached;
    cached.etag = "\"v1\"";
    cached.refreshed = static_cast<std::int64_t>(std::time(nullptr));
    cached.headlines.emplace_back();
    cached.headlines.back().title = "cached\xE2\x80\xAEold";
    cached.headlines.back().link = "http://a/0";
    SaveCache(folder.Path() / "cache.toml", {{upstream.Url("/feed"), cached}});
    Aggregator aggregator(config, folder.Path() / "cache.toml", {}, QuickTiming());
    aggregator.NotifyWith(
        [&](const std::string&, std::size_t many, const std::vector<std::string>& titles) {
            std::lock_guard lock(mutex);
            count = many;
            told = titles;
        });
    aggregator.Start();
    ASSERT_TRUE(aggregator.WaitForFetches(1, 10s));
    const std::string first = *aggregator.Feed("Biztech", "http://h/");
    EXPECT_NE(std::string::npos, first.find("<title>cachedold</title>")) << first;
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard lock(mutex);
            return count > 0;
        },
        20s));

    const std::string served = *aggregator.Feed("Biztech", "http://h/");
    for (const char* control : {"\xE2\x80\xAE", "\xE2\x81\xA7", "\xE2\x81\xA9", "\xE2\x80\x8B"})
        EXPECT_EQ(std::string::npos, served.find(control)) << served;
    EXPECT_NE(std::string::npos, served.find("<title>reportgnp.exe</title>")) << served;
    EXPECT_NE(std::string::npos, served.find("<description>see this file</description>")) << served;
    EXPECT_NE(std::string::npos, served.find("<title>http://a/%E2%80%AEtxt.exe</title>")) << served;

    std::lock_guard lock(mutex);
    EXPECT_EQ(3u, count);
    EXPECT_EQ("新しい見出しが 3 件あります\n・reportgnp.exe\n・a &lt; b &amp; &apos;c&apos;\n"
              "・http://a/%E2%80%AEtxt.exe",
              NotificationBody(count, told));
}

// Fetches go through the proxy the configuration names, or else the one of http_proxy; its
// password shows nowhere.
// A proxy that wants credentials is named as the one asking, for http and https (a tunnel)
// alike, never taken for the feed's server.
TEST(Aggregator, AProxyAskingForCredentialsSaysSo)
{
    LoopbackServer proxy([](const std::string&) {
        LoopbackServer::Reply reply =
            LoopbackServer::Respond(407, "Proxy Authentication Required", "");
        reply.bytes.insert(reply.bytes.find("\r\n") + 2,
                           "Proxy-Authenticate: Basic realm=\"p\"\r\n");
        return reply;
    });
    ScratchFolder folder("aggregator-407");
    AggregatorConfig config =
        Config({{"Linux24", {"http://news.example/feed.xml", "https://news.example/feed.xml"}}});
    config.proxy = "http://127.0.0.1:" + std::to_string(proxy.Port());
    Aggregator aggregator(config, folder.Path() / "cache.toml", {}, QuickTiming());
    aggregator.Start();
    ASSERT_TRUE(aggregator.WaitForFetches(2, 10s));
    const std::string status = aggregator.Status().ToJson();
    const std::string wanted = "プロキシがユーザー名とパスワードを求めています";
    for (std::size_t at = 0, count = 0; count < 2; ++count) {
        at = status.find("\"problem\":\"proxy-auth\"", at);
        ASSERT_NE(std::string::npos, at) << status;
        ++at;
    }
    EXPECT_NE(std::string::npos, status.find(wanted)) << status;
    EXPECT_NE(std::string::npos, aggregator.StatusPage("http://h/").find(wanted));
    EXPECT_EQ(std::string::npos, status.find("サーバー")) << status;
}

TEST(Aggregator, FetchesGoThroughTheProxy)
{
    ScratchFolder folder("aggregator-proxy");
    const std::string password = "s3cret-pw";
    // A proxy for plain http: it answers requests for any absolute URL itself.
    LoopbackServer proxy([](const std::string& request) {
        if (LoopbackServer::TargetOf(request) != "http://news.example/feed.xml")
            return LoopbackServer::Respond(502, "Bad Gateway", "");
        return LoopbackServer::Respond(200, "OK", Rss({{"via the proxy", "http://a/1", ""}}));
    });
    const std::string address =
        "http://reader:" + password + "@127.0.0.1:" + std::to_string(proxy.Port());
    const std::string closed =
        "http://reader:" + password + "@127.0.0.1:" + std::to_string(LoopbackServer::ClosedPort());

    struct Row {
        const char* how;
        std::string configured; // empty: none in the configuration
        std::string variable;   // http_proxy, empty: unset
        bool reaches;
    };
    const Row rows[] = {
        {"configured", address, "", true},
        {"from http_proxy", "", address, true},
        {"configured over http_proxy", closed, address, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.how);
        EnvironmentGuard environment;
        for (const char* name :
             {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            environment.Unset(name);
        if (row.variable.empty())
            environment.Unset("http_proxy");
        else
            environment.Set("http_proxy", row.variable);
        AggregatorConfig config = Config({{"Linux24", {"http://news.example/feed.xml"}}});
        config.proxy = row.configured;
        std::mutex mutex;
        std::string log;
        const std::size_t requests = proxy.Requests().size();
        Aggregator aggregator(
            config, folder.Path() / (std::string(row.how) + ".toml"),
            [&](const std::string& line) {
                std::lock_guard lock(mutex);
                log += line + "\n";
            },
            QuickTiming());
        HttpServer server(aggregator, "127.0.0.1", 0);
        aggregator.ListeningOn(server.Port());
        aggregator.Start();
        ASSERT_TRUE(aggregator.WaitForFetches(1, 10s));
        // The service's own address is never sent to a proxy.
        const auto titles = Titles(server.Url() + "rss/rdf.cgi?Linux24");
        const std::string status = aggregator.StatusPage(server.Url());
        if (row.reaches) {
            EXPECT_EQ((std::vector<std::string>{"via the proxy"}), titles);
            ASSERT_EQ(requests + 1, proxy.Requests().size());
            const std::string request = proxy.Requests().back();
            EXPECT_EQ(0u, request.find("GET http://news.example/feed.xml HTTP/1.1\r\n"));
            // reader:s3cret-pw
            EXPECT_NE(std::string::npos,
                      request.find("Proxy-Authorization: Basic cmVhZGVyOnMzY3JldC1wdw=="));
            EXPECT_NE(std::string::npos, status.find("http://***@127.0.0.1"));
        } else {
            EXPECT_TRUE(titles.empty());
            EXPECT_EQ(requests, proxy.Requests().size());
            EXPECT_NE(std::string::npos, status.find("class=\"error\""));
            std::lock_guard lock(mutex);
            EXPECT_NE(std::string::npos, log.find("news.example")) << log;
        }
        EXPECT_EQ(std::string::npos, status.find(password)) << status;
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::string::npos, log.find(password)) << log;
    }
}

// A redirect reaches this machine or its networks only when the address asked for points there
// itself: a feed behind the proxy cannot lead the service to a server that listens on loopback
// alone, by address or by name, nor to the cloud's metadata address, and the status says why.
// Redirects through the proxy, and those of a feed on loopback to loopback, are followed.
TEST(Aggregator, RedirectsReachTheMachineOnlyWhenAskedTo)
{
    ScratchFolder folder("aggregator-internal");
    LoopbackServer secret([](const std::string&) {
        return LoopbackServer::Respond(200, "OK", Rss({{"secret", "http://s/1", ""}}));
    });
    const auto redirect = [](const std::string& location) {
        return LoopbackServer::Reply{"HTTP/1.1 302 Found\r\nLocation: " + location +
                                     "\r\nContent-Length: 0\r\n\r\n"};
    };
    const std::map<std::string, std::string> redirects = {
        {"http://news.example/to-loopback", secret.Url("/secret.rss")},
        {"http://news.example/to-localhost",
         "http://localhost:" + std::to_string(secret.Port()) + "/secret.rss"},
        {"http://news.example/to-metadata", "http://169.254.169.254/latest/meta-data/"},
        {"http://news.example/to-news", "http://news.example/feed.xml"},
    };
    // The proxy stands for the internet, where news.example redirects as its paths say.
    LoopbackServer proxy([&](const std::string& request) {
        const std::string target = LoopbackServer::TargetOf(request);
        if (const auto found = redirects.find(target); found != redirects.end())
            return redirect(found->second);
        if (target == "http://news.example/feed.xml")
            return LoopbackServer::Respond(200, "OK", Rss({{"news", "http://n/1", ""}}));
        return LoopbackServer::Respond(404, "Not Found", "");
    });
    LoopbackServer intranet(
        [&](const std::string&) { return redirect(secret.Url("/intranet.rss")); });

    struct Row {
        const char* name;
        std::string url;
        bool refused;
    };
    const Row rows[] = {
        {"InternetWatch", "http://news.example/to-loopback", true},
        {"Biztech", "http://news.example/to-localhost", true},
        {"NikkeiIT", "http://news.example/to-metadata", true},
        {"HotWired", "http://news.example/to-news", false},
        {"ZDNet", intranet.Url("/feed"), false},
    };
    std::map<std::string, std::vector<std::string>> sources;
    for (const Row& row : rows)
        sources[row.name] = {row.url};
    AggregatorConfig config = Config(sources);
    config.proxy = "http://127.0.0.1:" + std::to_string(proxy.Port());
    Service service(config, folder.Path() / "c.toml");
    ASSERT_TRUE(service.aggregator.WaitForFetches(std::size(rows), 10s));

    const std::string status = service.aggregator.Status().ToJson();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto at = status.find("\"url\":\"" + row.url + "\"");
        ASSERT_NE(std::string::npos, at) << status;
        const std::string feed = status.substr(at, status.find('}', at) - at);
        if (row.refused) {
            EXPECT_NE(std::string::npos, feed.find("\"problem\":\"local-target\"")) << feed;
            EXPECT_NE(std::string::npos, feed.find("転送先 http://")) << feed;
            EXPECT_NE(std::string::npos,
                      feed.find("内部ネットワークのアドレスなので、取得しません"))
                << feed;
            EXPECT_TRUE(Titles(service.Feed(row.name)).empty());
        } else {
            EXPECT_NE(std::string::npos, feed.find("\"state\":\"ok\"")) << feed;
            EXPECT_EQ(1u, Titles(service.Feed(row.name)).size());
        }
    }
    for (const std::string& request : secret.Requests())
        EXPECT_EQ("/intranet.rss", LoopbackServer::TargetOf(request));
    for (const std::string& request : proxy.Requests())
        EXPECT_EQ(std::string::npos, request.find("169.254.169.254")) << request;
}
