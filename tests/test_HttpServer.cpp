// The service's HTTP server: every target, its port, idle connections and the requests that
// wait for a cold start.

#include "Aggregator.h"
#include "AggregatorSetup.h"
#include "ConnectionGuard.h"
#include "DemoFeeds.h"
#include "Exception.h"
#include "HttpServer.h"
#include "ListeningSocket.h"
#include "LoopbackServer.h"
#include "ReaderFetch.h"
#include "RssText.h"
#include "ScratchFolder.h"
#include "WaitUntil.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A loopback TCP connection to port, or -1.
int Connect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends raw bytes to the port and returns the status line of the answer.
std::string StatusLineFor(int port, const std::string& request)
{
    const int fd = Connect(port);
    std::string answer;
    if (fd >= 0) {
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

// Opens a loopback connection to port and sends request on it; -1 when it cannot connect.
int SendRequest(int port, const std::string& request)
{
    const int fd = Connect(port);
    if (fd >= 0)
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

// Whether anything (bytes or the end) has come on fd.
bool Answered(int fd)
{
    pollfd arrived{fd, POLLIN, 0};
    return ::poll(&arrived, 1, 0) == 1;
}

// What the server sends on fd until it closes the connection (empty after 20 s, so that a
// server holding it back fails the test instead of hanging it), and closes fd.
std::string ReadToEnd(int fd)
{
    std::string answer;
    for (pollfd ready{fd, POLLIN, 0}; ::poll(&ready, 1, 20000) == 1;) {
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ::close(fd);
            return answer;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return {};
}

// The service behind a server, counting the requests it has told to wait.
class CountedWaits : public FeedService {
public:
    explicit CountedWaits(const FeedService& service) : service_(service) {}
    Document Feed(const std::string& name, const std::string& base) const override
    {
        return service_.Feed(name, base);
    }
    bool WhenReady(const std::string& name, std::function<void()> ready) const override
    {
        const bool waits = service_.WhenReady(name, std::move(ready));
        waiting += waits ? 1 : 0;
        return waits;
    }
    std::string StatusPage(const std::string& base) const override
    {
        return service_.StatusPage(base);
    }
    std::optional<std::string> Page(const std::string& path, const std::string& base) const override
    {
        return service_.Page(path, base);
    }

    mutable std::atomic<int> waiting{0};

private:
    const FeedService& service_;
};

// Upstreams of a cold start: Ascii24's and HotWired's answer only when told (or stall), Linux24's
// at once.
struct ColdStart {
    explicit ColdStart(const std::string& folderName, LoopbackServer::Handler late)
        : folder(folderName), late(std::move(late)), quick([](const std::string&) {
              return LoopbackServer::Respond(200, "OK", Rss({{"quick", "http://q/1", ""}}));
          }),
          aggregator(Config({{"Ascii24", {this->late.Url("/a")}},
                             {"HotWired", {this->late.Url("/h")}},
                             {"Linux24", {quick.Url("/")}}}),
                     folder.Path() / "c.toml", {}, Timing()),
          counted(aggregator)
    {
    }
    static Aggregator::Timing Timing()
    {
        Aggregator::Timing timing = QuickTiming();
        timing.limits.stallTimeout = 60s;
        timing.limits.transferTimeout = 120s;
        timing.firstFetchWait = 60s;
        return timing;
    }
    // More requests for the late names than the server has threads, each waiting.
    std::vector<int> Waiting(int port) const
    {
        std::vector<int> waiting;
        for (int i = 0; i < 6; ++i)
            waiting.push_back(SendRequest(port, std::string("GET /rss/rdf.cgi?") +
                                                    (i % 2 ? "Ascii24" : "HotWired") +
                                                    " HTTP/1.0\r\nHost: localhost\r\n\r\n"));
        return waiting;
    }

    ScratchFolder folder;
    LoopbackServer late, quick;
    Aggregator aggregator;
    CountedWaits counted;
};

} // namespace

TEST(HttpServer, AnswersEveryTargetSanely)
{
    const DemoFeeds demo("test", true);
    std::mutex logMutex;
    std::vector<std::string> logged;
    HttpServer server(demo, "127.0.0.1", 0, [&](const std::string& message) {
        std::lock_guard lock(logMutex);
        logged.push_back(message);
    });
    const std::string ok = "HTTP/1.1 200 OK", notFound = "HTTP/1.1 404 Not Found";
    const std::pair<std::string, std::string> cases[] = {
        {"GET /rss/rdf.cgi?InternetWatch HTTP/1.1\r\nHost: localhost\r\n\r\n", ok},
        {"HEAD /rss/rdf.cgi?Ascii24 HTTP/1.1\r\nHost: localhost\r\n\r\n", ok},
        {"GET /rss/rdf.cgi?Nothing HTTP/1.1\r\nHost: localhost\r\n\r\n", notFound},
        {"GET /rss/rdf.cgi HTTP/1.1\r\nHost: localhost\r\n\r\n", notFound},
        {"GET /rss/rdf.cgi? HTTP/1.1\r\nHost: localhost\r\n\r\n", notFound},
        {"GET /rss/rdf.cgi?name=InternetWatch HTTP/1.1\r\nHost: localhost\r\n\r\n", notFound},
        {"GET /rss/rdf.cgi?InternetWatch&Biztech HTTP/1.1\r\nHost: localhost\r\n\r\n", notFound},
        {"GET /rss/rdf.cgi?%ZZ%00 HTTP/1.1\r\nHost: localhost\r\n\r\n", notFound},
        {"GET /articles/Biztech/1 HTTP/1.1\r\nHost: localhost\r\n\r\n", ok},
        {"GET /guide HTTP/1.1\r\nHost: localhost\r\n\r\n", ok},
        {"GET /articles/Biztech/99999999999 HTTP/1.1\r\nHost: localhost\r\n\r\n", notFound},
        {"GET /articles/../../etc/passwd HTTP/1.1\r\nHost: localhost\r\n\r\n", notFound},
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
        // Only requests addressed to the service: a page whose name now resolves to loopback
        // (DNS rebinding) is refused.
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n", "HTTP/1.1 421"},
        {"GET /rss/rdf.cgi?Biztech HTTP/1.1\r\nHost: attacker.example:8315\r\n\r\n",
         "HTTP/1.1 421"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1.attacker.example\r\n\r\n", "HTTP/1.1 421"},
        {"GET / HTTP/1.0\r\nHost: localhost.attacker.example\r\n\r\n", "HTTP/1.1 421"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8315\r\n\r\n", ok},
        {"GET / HTTP/1.1\r\nHost: [::1]:8315\r\n\r\n", ok},
        {"GET / HTTP/1.1\r\nHost: LocalHost.\r\n\r\n", ok},
        {"GET / HTTP/1.1\r\nHost: 192.168.1.20\r\n\r\n", ok},
        {"DELETE / HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"GET * HTTP/1.1\r\nHost: localhost\r\n\r\n", notFound},
        {"GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
         "HTTP/1.1 414"},
        {"GARBAGE\r\n\r\n", ""}, // closed without an answer
    };
    for (const auto& [request, status] : cases)
        EXPECT_EQ(0u, StatusLineFor(server.Port(), request).rfind(status, 0))
            << request.substr(0, 60) << " -> " << StatusLineFor(server.Port(), request);
    EXPECT_FALSE(Titles(server.Url() + "rss/rdf.cgi?Biztech").empty());
    // The server library's own complaints reach the service's log, and only there.
    std::lock_guard lock(logMutex);
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& message) {
        return message.find("HTTP server: Error processing request (HTTP response code is 414") ==
               0;
    }));
    EXPECT_TRUE(std::none_of(logged.begin(), logged.end(), [](const std::string& message) {
        return message.find("EXTERNAL_LOGGER") != std::string::npos;
    }));
}

TEST(HttpServer, TakenPortSaysSo)
{
    const DemoFeeds demo("test", true);
    HttpServer first(demo, "127.0.0.1", 0);
    try {
        HttpServer second(demo, "127.0.0.1", first.Port());
        ADD_FAILURE() << "two servers on one port";
    } catch (const Exception& e) {
        EXPECT_NE(std::string::npos, e.Message.find("cannot listen on 127.0.0.1:")) << e.Message;
    }
}

// A socket the service manager passed keeps listening in the manager's hands after the server
// stops: a restarted service is started on the next connection to it.
TEST(HttpServer, StoppingLeavesAPassedSocketListening)
{
    const DemoFeeds demo("test", true);
    ListeningSocket socket = ListeningSocket::Bind("127.0.0.1", 0);
    const int port = socket.Port();
    const int managersCopy = ::dup(socket.Descriptor());
    ASSERT_GE(managersCopy, 0);
    std::make_unique<HttpServer>(demo, std::move(socket)).reset();
    const int next = Connect(port);
    EXPECT_GE(next, 0) << "the socket no longer listens";
    ::close(next);
    ::close(managersCopy);
}

// Connections that hold a place without sending a whole request are ended, so the reader gets
// through.
TEST(HttpServer, IdleConnectionsDoNotShutTheReaderOut)
{
    const DemoFeeds demo("test", true);
    ConnectionGuard::Limits limits;
    limits.connections = 8;
    limits.requestDeadline = 1s;
    HttpServer server(demo, "127.0.0.1", 0, {}, limits);
    std::vector<int> held;
    for (std::size_t i = 0; i < limits.connections; ++i) {
        const int fd = Connect(server.Port());
        ASSERT_GE(fd, 0);
        ::send(fd, "GET / HTTP/1.1\r\nHo", 19, MSG_NOSIGNAL);
        held.push_back(fd);
    }
    // A byte now and then keeps an idle time-out away; the deadline still comes.
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (int fd : held)
                ::send(fd, "s", 1, MSG_NOSIGNAL);
            return StatusLineFor(server.Port(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n") ==
                   "HTTP/1.1 200 OK";
        },
        5s));
    for (int fd : held) {
        pollfd ended{fd, POLLIN, 0};
        EXPECT_EQ(1, ::poll(&ended, 1, 5000));
        ::close(fd);
    }
}

// The server library's messages of one kind (a connection closed early, a request too long) make
// one line in the log and then a count of the others, not a line each.
TEST(HttpServer, LibraryMessagesLogOnceAndACount)
{
    const DemoFeeds demo("test", true);
    std::mutex logMutex;
    std::vector<std::string> logged;
    HttpServer server(demo, "127.0.0.1", 0, [&](const std::string& message) {
        std::lock_guard lock(logMutex);
        logged.push_back(message);
    });
    const std::string tooLong = "Error processing request (HTTP response code is 414";
    const auto count = [&](const std::string& text) {
        std::lock_guard lock(logMutex);
        return std::count_if(logged.begin(), logged.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    };
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ("HTTP/1.1 414 URI Too Long",
                  StatusLineFor(server.Port(), "GET /" + std::string(100000, 'a') +
                                                   " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return count("19 more within 10 s like: " + tooLong) == 1; }, 20s))
        << count(tooLong);
    EXPECT_EQ(2, count(tooLong));
}

// Requests waiting for a cold start hold none of the server's threads: with more of them than it
// has threads, the status page and a name that has its headlines are answered meanwhile, and the
// waiting ones as soon as their first fetch ends.
TEST(HttpServer, ColdStartWaitsHoldNoThread)
{
    std::promise<void> opening;
    const std::shared_future<void> opened = opening.get_future().share();
    ColdStart cold("aggregator-suspended", [opened](const std::string&) {
        opened.wait_for(30s);
        return LoopbackServer::Respond(200, "OK", Rss({{"at last", "http://l/1", ""}}));
    });
    HttpServer server(cold.counted, "127.0.0.1", 0);
    cold.aggregator.ListeningOn(server.Port());
    cold.aggregator.Start();
    ASSERT_TRUE(cold.aggregator.WaitForFetches(1, 20s)); // Linux24's
    const std::vector<int> waiting = cold.Waiting(server.Port());
    ASSERT_TRUE(WaitUntil([&] { return cold.counted.waiting == 6; }, 20s));

    const std::string status =
        ReadToEnd(SendRequest(server.Port(), "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(0u, status.rfind("HTTP/1.1 200 OK", 0)) << status.substr(0, 80);
    const std::string quick = ReadToEnd(
        SendRequest(server.Port(), "GET /rss/rdf.cgi?Linux24 HTTP/1.0\r\nHost: localhost\r\n\r\n"));
    EXPECT_NE(std::string::npos, quick.find("<title>quick</title>")) << quick.substr(0, 80);
    for (int fd : waiting)
        EXPECT_FALSE(Answered(fd)) << "answered before its first fetch ended";

    opening.set_value();
    for (int fd : waiting) {
        const std::string answer = ReadToEnd(fd);
        EXPECT_EQ(0u, answer.rfind("HTTP/1.1 200 OK", 0)) << answer.substr(0, 80);
        EXPECT_NE(std::string::npos, answer.find("<title>at last</title>"));
    }
}

// A server stops with requests suspended: they are answered with what there is or closed, and
// the service's word that the wait is over, coming later, finds nothing left to resume.
TEST(HttpServer, StopsWithRequestsSuspended)
{
    ColdStart cold("aggregator-suspended-stop", [](const std::string&) {
        return LoopbackServer::Reply{"", 60s};
    });
    auto server = std::make_unique<HttpServer>(cold.counted, "127.0.0.1", 0);
    cold.aggregator.ListeningOn(server->Port());
    cold.aggregator.Start();
    const std::vector<int> waiting = cold.Waiting(server->Port());
    ASSERT_TRUE(WaitUntil([&] { return cold.counted.waiting == 6; }, 20s));

    server.reset();
    for (int fd : waiting) {
        pollfd ended{fd, POLLIN, 0};
        ASSERT_EQ(1, ::poll(&ended, 1, 20000)) << "a connection outlived the server";
        const std::string answer = ReadToEnd(fd);
        EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 200 OK", 0) == 0)
            << answer.substr(0, 80);
    }
    cold.aggregator.Replaced();
}
