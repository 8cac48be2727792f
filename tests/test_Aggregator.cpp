// The service in one process: upstreams on loopback, the reader's own retrieval and parser at
// the other end.
#include "Aggregator.h"
#include "DemoFeeds.h"
#include "Exception.h"
#include "HttpClient.h"
#include "HttpServer.h"
#include "LoopbackServer.h"
#include "RSSParserUnit.h"
#include "RSSRetrieverUnit.h"
#include "RSSSourcesUnit.h"
#include "ScratchFolder.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Item {
    std::string title;
    std::string link;
    std::string date; // RFC 822, or empty
};

std::string Rss(const std::vector<Item>& items)
{
    std::string text = "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>t</title>";
    for (const Item& item : items)
        text += "<item><title>" + item.title + "</title><link>" + item.link + "</link>" +
                (item.date.empty() ? "" : "<pubDate>" + item.date + "</pubDate>") + "</item>";
    return text + "</channel></rss>\n";
}

// Every built-in name, with the upstreams given for some of them.
AggregatorConfig Config(const std::map<std::string, std::vector<std::string>>& upstreams)
{
    AggregatorConfig config;
    for (const char* name : BuiltInFeedNames()) {
        const auto found = upstreams.find(name);
        config.sources.emplace_back(name, found == upstreams.end() ? std::vector<std::string>()
                                                                   : found->second);
    }
    return config;
}

Aggregator::Timing QuickTiming()
{
    Aggregator::Timing timing;
    timing.firstRetry = 50ms;
    timing.limits.connectTimeout = 2000ms;
    timing.limits.transferTimeout = 5000ms;
    timing.limits.stallTimeout = 3s;
    timing.limits.maxBodyBytes = 256 * 1024;
    return timing;
}

// The aggregator with its HTTP server on a free port.
struct Service {
    explicit Service(const AggregatorConfig& config, const fs::path& cache,
                     Aggregator::Timing timing = QuickTiming())
        : aggregator(config, cache, {}, timing), server(aggregator, "127.0.0.1", 0)
    {
        aggregator.Start();
    }
    std::string Feed(const char* name) const { return server.Url() + "rss/rdf.cgi?" + name; }

    Aggregator aggregator;
    HttpServer server;
};

// What the reader lists for a feed: its retriever and its parser.
std::vector<std::pair<std::string, std::string>> ReaderFetch(const std::string& url)
{
    ScratchFolder folder("aggregator-reader");
    TRSSRetriever retriever;
    MemoryStream stream;
    retriever.Retrieve(url, stream);
    TRSSParser parser;
    parser.ParseStream(&stream);
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < parser.ListedItems().Count(); ++i)
        rows.emplace_back(parser.ListedItems().Items(i).Title, parser.ListedItems().Items(i).Link);
    return rows;
}

std::vector<std::string> Titles(const std::string& url)
{
    std::vector<std::string> titles;
    for (const auto& [title, link] : ReaderFetch(url))
        titles.push_back(title);
    return titles;
}

// Sends raw bytes to the port and returns the status line of the answer.
std::string StatusLineFor(int port, const std::string& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        ssize_t got;
        while (answer.find("\r\n") == std::string::npos &&
               (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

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
                 {"newest again", "http://a/3", "Fri, 03 May 2024 10:00:00 GMT"},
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

    EXPECT_EQ((std::vector<std::string>{"newest", "middle & more", "older", "undated first",
                                        "undated second"}),
              Titles(service.Feed("InternetWatch")));
    const auto atomRows = ReaderFetch(service.Feed("Biztech"));
    ASSERT_EQ(3u, atomRows.size());
    EXPECT_EQ("Plain <b> stays", atomRows[0].first);
    EXPECT_EQ(atom.Url("/2024/first"), atomRows[0].second);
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
    EXPECT_NE(std::string::npos, status.find("no upstream feeds"));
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
        {LoopbackServer::Respond(200, "OK", "<rss><channel><item>").bytes,
         "not a well-formed feed"},
        {LoopbackServer::Respond(200, "OK", std::string(300 * 1024, ' ')).bytes, "larger than"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40000\r\n" +
             std::string(0x40000, ' ') + "\r\n40000\r\n" + std::string(0x40000, ' ') +
             "\r\n0\r\n\r\n",
         "larger than"},
        {"HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n",
         "more than 5 redirects"},
        {"HTTP/1.1 301 Moved\r\nLocation: https://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
         "another scheme"},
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
                  service.aggregator.StatusPage("http://h/").find(faults[k].words));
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
    };
    for (const auto& [failures, retryAfter, delay] : cases)
        EXPECT_EQ(delay, aggregator.RetryDelay(failures, retryAfter)) << failures;
}

TEST(Aggregator, StalledUpstreamDelaysNoAnswer)
{
    ScratchFolder folder("aggregator-stall");
    LoopbackServer stalled([](const std::string&) {
        return LoopbackServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<rss>", 60s};
    });
    LoopbackServer quick([](const std::string&) {
        return LoopbackServer::Respond(200, "OK", Rss({{"quick", "http://q/1", ""}}));
    });
    Aggregator::Timing timing = QuickTiming();
    timing.limits.stallTimeout = 60s;
    timing.limits.transferTimeout = 120s;
    Service service(Config({{"Ascii24", {stalled.Url("/feed")}}, {"Linux24", {quick.Url("/")}}}),
                    folder.Path() / "c.toml", timing);
    ASSERT_TRUE(service.aggregator.WaitForFetches(1, 10s));
    EXPECT_EQ((std::vector<std::string>{"quick"}), Titles(service.Feed("Linux24")));
    EXPECT_TRUE(Titles(service.Feed("Ascii24")).empty());
    EXPECT_NE(std::string::npos, service.aggregator.StatusPage("http://h/").find("fetching now"));
    // The stalled fetch is still running: the answers above did not wait for it.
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

TEST(HeadlineCache, FullDiskLeavesThePreviousCopy)
{
    ScratchFolder folder("aggregator-full");
    const fs::path file = folder.Path() / "cache.toml";
    CacheContents contents;
    contents["http://a/feed"] = {"\"e\"",
                                 "Wed, 01 May 2024 10:00:00 GMT",
                                 1714557600,
                                 {{"タイトル \"quoted\"\n", "http://a/1", "d", 42, false},
                                  {"t2", "http://a/", "", std::nullopt, true}},
                                 "Feed title"};
    SaveCache(file, contents);
    const std::string before = ReadFile(file);

    CacheContents bigger = contents;
    bigger["http://b/feed"].headlines.assign(
        2000, Headline{std::string(100, 'x'), "http://b/1", "", std::nullopt, false});
    bigger["http://b/feed"].refreshed = 1;
    {
        // A file size limit fails the write as a full disk would.
        struct Limit {
            rlimit saved{};
            Limit()
            {
                std::signal(SIGXFSZ, SIG_IGN);
                getrlimit(RLIMIT_FSIZE, &saved);
                rlimit small = saved;
                small.rlim_cur = 4096;
                setrlimit(RLIMIT_FSIZE, &small);
            }
            ~Limit()
            {
                setrlimit(RLIMIT_FSIZE, &saved);
                std::signal(SIGXFSZ, SIG_DFL);
            }
        } limit;
        try {
            SaveCache(file, bigger);
            ADD_FAILURE() << "the write did not fail";
        } catch (const Exception& e) {
            EXPECT_NE(std::string::npos, e.Message.find("the previous copy stays")) << e.Message;
        }
    }
    EXPECT_EQ(before, ReadFile(file));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()));

    const CacheContents read = LoadCache(file);
    ASSERT_EQ(1u, read.size());
    const CachedUpstream& upstream = read.at("http://a/feed");
    EXPECT_EQ("\"e\"", upstream.etag);
    EXPECT_EQ(1714557600, upstream.refreshed);
    ASSERT_EQ(2u, upstream.headlines.size());
    EXPECT_EQ("タイトル \"quoted\"\n", upstream.headlines[0].title);
    EXPECT_EQ(42, upstream.headlines[0].date);
    EXPECT_TRUE(upstream.headlines[1].sharedLink);
    EXPECT_TRUE(LoadCache(folder.Path() / "none.toml").empty());

    std::ofstream(folder.Path() / "bad.toml") << "[[upstream]\nurl = 1\n";
    try {
        LoadCache(folder.Path() / "bad.toml");
        ADD_FAILURE() << "a broken cache was read";
    } catch (const Exception& e) {
        EXPECT_NE(std::string::npos, e.Message.find("bad.toml:1:")) << e.Message;
    }
}

TEST(HttpServer, AnswersEveryTargetSanely)
{
    const DemoFeeds demo("test");
    HttpServer server(demo, "127.0.0.1", 0);
    const std::string ok = "HTTP/1.1 200 OK", notFound = "HTTP/1.1 404 Not Found";
    const std::pair<std::string, std::string> cases[] = {
        {"GET /rss/rdf.cgi?InternetWatch HTTP/1.1\r\nHost: h\r\n\r\n", ok},
        {"HEAD /rss/rdf.cgi?Ascii24 HTTP/1.1\r\nHost: h\r\n\r\n", ok},
        {"GET /rss/rdf.cgi?Nothing HTTP/1.1\r\nHost: h\r\n\r\n", notFound},
        {"GET /rss/rdf.cgi HTTP/1.1\r\nHost: h\r\n\r\n", notFound},
        {"GET /rss/rdf.cgi? HTTP/1.1\r\nHost: h\r\n\r\n", notFound},
        {"GET /rss/rdf.cgi?name=InternetWatch HTTP/1.1\r\nHost: h\r\n\r\n", notFound},
        {"GET /rss/rdf.cgi?InternetWatch&Biztech HTTP/1.1\r\nHost: h\r\n\r\n", notFound},
        {"GET /rss/rdf.cgi?%ZZ%00 HTTP/1.1\r\nHost: h\r\n\r\n", notFound},
        {"GET /articles/Biztech/1 HTTP/1.1\r\nHost: h\r\n\r\n", ok},
        {"GET /articles/Biztech/99999999999 HTTP/1.1\r\nHost: h\r\n\r\n", notFound},
        {"GET /articles/../../etc/passwd HTTP/1.1\r\nHost: h\r\n\r\n", notFound},
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
        {"DELETE / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", notFound},
        {"GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 414"},
        {"GARBAGE\r\n\r\n", ""}, // closed without an answer
    };
    for (const auto& [request, status] : cases)
        EXPECT_EQ(0u, StatusLineFor(server.Port(), request).rfind(status, 0))
            << request.substr(0, 60) << " -> " << StatusLineFor(server.Port(), request);
    EXPECT_FALSE(Titles(server.Url() + "rss/rdf.cgi?Biztech").empty());
}

TEST(HttpServer, TakenPortSaysSo)
{
    const DemoFeeds demo("test");
    HttpServer first(demo, "127.0.0.1", 0);
    try {
        HttpServer second(demo, "127.0.0.1", first.Port());
        ADD_FAILURE() << "two servers on one port";
    } catch (const Exception& e) {
        EXPECT_NE(std::string::npos, e.Message.find("cannot listen on 127.0.0.1:")) << e.Message;
    }
}
