/*
 * Tests the RSS retriever's HTTP client against a loopback server that records every request and
 * plays back scripted reply bytes, which can be cut short, held open or sent slowly. Small helpers
 * build replies and expected request bytes. Fetch turns whatever Retrieve raises into an Outcome
 * of message and status code, so each case compares one value. Plain tests check request bytes,
 * bodies, status parsing, redirects, proxies and connection reuse. Two parameterised tables run
 * fault cases with port placeholders, and reply shapes played whole and then a byte at a time. A
 * bare Listener produces an unconnectable endpoint, and the last test routes the own host through
 * a Unix socket.
 */
#include "EnvironmentGuard.h"
#include "HttpClient.h"
#include "LoopbackServer.h"
#include "RSSRetrieverUnit.h"
#include "ScratchFolder.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <ostream>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Gives the tests the client's limits.
class TestRetriever : public TRSSRetriever {
public:
    // Dereferences the inherited HTTPClient, so it must be set. Tests use it to set ports, limits,
    // time-outs and own-host routing, and to read ContentType after a fetch.
    HttpClient& Client() { return *HTTPClient; }
};

// A reply played as given. With stall left at 0 the server closes right after sending. A stall of
// 30s holds the connection open after the bytes, which the time-out cases rely on.
LoopbackServer::Reply Raw(std::string bytes, std::chrono::milliseconds stall = 0ms)
{
    return {std::move(bytes), stall};
}

std::string RequestFor(const std::string& target, const std::string& host)
{
    return "GET " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nAccept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)"
           "\r\n\r\n";
}

// What a fetch raised, if anything.
struct Outcome {
    // The Exception's Message, byte for byte.
    std::string message;
    int code = 0; // the status code of an EHTTPProtocolException
};

// Lets GoogleTest show an Outcome when an EXPECT_EQ on the optional fails.
void PrintTo(const Outcome& outcome, std::ostream* out)
{
    *out << "raised \"" << outcome.message << "\" (" << outcome.code << ")";
}

// nullopt means Retrieve returned normally. Only Exception and its subclasses are caught, so a
// std::runtime_error or other type escapes and fails the test. The dynamic_cast keeps ErrorCode
// for protocol errors and reports 0 for every other Exception.
std::optional<Outcome> Fetch(TRSSRetriever& retriever, const std::string& url, Stream& stream)
{
    try {
        retriever.Retrieve(url, stream);
    } catch (const Exception& e) {
        const auto* protocol = dynamic_cast<const EHTTPProtocolException*>(&e);
        return Outcome{e.Message, protocol ? protocol->ErrorCode : 0};
    }
    return std::nullopt;
}

// A minimal feed used both as the reply body and as the expected stream text.
const std::string kFeed = "<?xml version=\"1.0\"?><rss version=\"0.91\"><channel/></rss>";

} // namespace

// Each row pairs a URL with the request it must produce. The fragment and the user:password part
// are dropped, dot segments are kept, and an empty path becomes "/". Non-ASCII text is UTF-8
// percent-encoded, existing escapes are kept, and CR LF is encoded so it cannot start a header.
TEST(RetrieverRequest, ExactBytesOnTheWire)
{
    LoopbackServer server(
        [](const std::string&) { return LoopbackServer::Respond(200, "OK", kFeed); });
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
    const struct {
        std::string url;
        std::string request;
    } rows[] = {
        {server.Url("/rss/rdf.cgi?InternetWatch"),
         RequestFor("/rss/rdf.cgi?InternetWatch", hostPort)},
        {"http://" + hostPort, RequestFor("/", hostPort)},
        {"http://" + hostPort + "?q=1", RequestFor("/?q=1", hostPort)},
        {server.Url("/a/b.rdf?x=1&y=2#top"), RequestFor("/a/b.rdf?x=1&y=2", hostPort)},
        {server.Url("/a/../b"), RequestFor("/a/../b", hostPort)},
        {"http://user:secret@" + hostPort + "/p", RequestFor("/p", hostPort)},
        // What a request line cannot carry goes percent-encoded, as UTF-8; escapes stay.
        {server.Url("/ニュース/a b?q=日本&r=%41#frag"),
         RequestFor("/%E3%83%8B%E3%83%A5%E3%83%BC%E3%82%B9/a%20b?q=%E6%97%A5%E6%9C%AC&r=%41",
                    hostPort)},
        {server.Url("/x\r\nX-Injected: 1"), RequestFor("/x%0D%0AX-Injected:%201", hostPort)},
        // No port in the URL: Host carries the name alone (the client's default port points
        // at the server).
        {"http://127.0.0.1/rss/rdf.cgi?ZDNet", RequestFor("/rss/rdf.cgi?ZDNet", "127.0.0.1")},
    };
    // One retriever serves all rows, so the rows also check that state from one fetch does not
    // leak into the next.
    TestRetriever retriever;
    retriever.Client().DefaultPort = server.Port();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        MemoryStream stream;
        EXPECT_EQ(Fetch(retriever, row.url, stream), std::nullopt);
        EXPECT_EQ(stream.Text(), kFeed);
        // Guards back(), which is undefined on an empty vector.
        ASSERT_FALSE(server.Requests().empty());
        EXPECT_EQ(server.Requests().back(), row.request);
    }
    // Exactly one request per row: no retries and no extra requests.
    EXPECT_EQ(server.Requests().size(), std::size(rows));
}

// Covers the framings: Content-Length, chunked, read to the close, a 204 with no body, and a
// gzip-coded body handed over untouched. In the chunked reply the sizes 5, d and 3 are hex for 5,
// 13 and 3 bytes. "<channel/></r" is the 13-byte chunk, and its ";ext=1" extension is ignored.
TEST(RetrieverResponse, Bodies)
{
    // The length 4 is given explicitly because the fourth byte is NUL, where the char* constructor
    // would stop.
    const std::string kGzipped("\x1f\x8b\x08\x00", 4);
    const std::map<std::string, LoopbackServer::Reply> replies = {
        {"/length", LoopbackServer::Respond(200, "OK", kFeed)},
        {"/chunked", Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "5\r\n<rss>\r\nd;ext=1\r\n<channel/></r\r\n3\r\nss>\r\n0\r\n\r\n")},
        {"/close", Raw("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + kFeed)},
        {"/empty", Raw("HTTP/1.1 204 No Content\r\n\r\n")},
        {"/gzip",
         Raw("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n" + kGzipped)},
    };
    // The handler picks a reply by request target. at() throws for a target missing from the map.
    LoopbackServer server(
        [&](const std::string& request) { return replies.at(LoopbackServer::TargetOf(request)); });
    const std::map<std::string, std::string> bodies = {
        {"/length", kFeed},  {"/chunked", "<rss><channel/></rss>"},
        {"/close", kFeed},   {"/empty", ""},
        {"/gzip", kGzipped}, // handed over as sent: no decompression
    };
    TRSSRetriever retriever;
    for (const auto& [target, body] : bodies) {
        SCOPED_TRACE(target);
        // Written from the stream's position; the stream is left at the end of the body.
        MemoryStream stream;
        // Writing "abc" and then seeking to 1 checks that Retrieve writes at the current position,
        // overwriting rather than appending or rewinding.
        stream.Write("abc", 3);
        stream.SetPosition(1);
        EXPECT_EQ(Fetch(retriever, server.Url(target), stream), std::nullopt);
        std::string expected = "abc";
        // The expected text overwrites from offset 1. The empty body leaves "abc", and kFeed gives
        // "a" followed by kFeed. A one-byte body "z" would give "azc".
        expected.replace(1, body.size(), body);
        EXPECT_EQ(stream.Text(), expected);
        // The position ends right after the body, for example at 1 for the empty body.
        EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(1 + body.size()));
    }
}

// Runs of spaces or tabs separate version, code and reason, and the reason may be missing. A 100
// Continue reply is skipped, so the final reply, even an HTTP/1.0 one, supplies the body.
TEST(RetrieverResponse, StatusCodeIsTheSecondWord)
{
    const std::string rest = "\r\nContent-Length: 4\r\n\r\ngone";
    const std::vector<std::string> statusLines = {
        "HTTP/1.1  200  OK",
        "HTTP/1.1\t200\tOK",
        "HTTP/1.0 \t 200",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK",
    };
    // Captured by reference and read when a request arrives, so each iteration changes what the
    // same server sends.
    std::string reply;
    LoopbackServer server([&](const std::string&) { return Raw(reply); });
    TRSSRetriever retriever;
    for (const auto& statusLine : statusLines) {
        SCOPED_TRACE(statusLine);
        reply = statusLine + rest;
        MemoryStream stream;
        EXPECT_EQ(Fetch(retriever, server.Url(), stream), std::nullopt);
        EXPECT_EQ(stream.Text(), "gone");
    }
}

// The 404 body is written to the stream before the exception is raised. The message is the code
// plus the reason as sent, with its double space kept.
TEST(RetrieverResponse, NotFoundFailsAfterItsBodyIsRead)
{
    LoopbackServer server([](const std::string&) {
        return LoopbackServer::Respond(404, "Object  Not Found", "<html>gone</html>", "text/html");
    });
    TRSSRetriever retriever;
    MemoryStream stream;
    const auto outcome = Fetch(retriever, server.Url("/missing"), stream);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->message, "404 Object  Not Found");
    EXPECT_EQ(outcome->code, 404);
    EXPECT_EQ(stream.Text(), "<html>gone</html>");
}

// The reply's Content-Type, for a caller that shows the body: also of a reply outside 2xx.
TEST(RetrieverResponse, ContentTypeAsTheServerWroteIt)
{
    // Field names match case-insensitively, and the last of repeated fields wins. Fields of an
    // interim reply do not carry over to the final one, and a reply without the field yields an
    // empty string.
    const struct {
        const char* name;
        std::string reply;
        std::string contentType;
    } rows[] = {
        {"page", "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\n\r\n<p>",
         "text/html; charset=utf-8"},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n\r\n<p>", "text/html"},
        {"two fields",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Type: text/css\r\n\r\n",
         "text/css"},
        {"after an interim reply",
         "HTTP/1.1 100 Continue\r\nContent-Type: text/plain\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", ""},
        {"none", "HTTP/1.1 200 OK\r\n\r\n<p>", ""},
    };
    std::string reply;
    LoopbackServer server([&](const std::string&) { return Raw(reply); });
    TestRetriever retriever;
    // The "stale" preset shows that each fetch overwrites ContentType, even with an empty string.
    retriever.Client().ContentType = "stale";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        reply = row.reply;
        MemoryStream stream;
        // The outcome is ignored because the 404 row raises while still setting ContentType.
        Fetch(retriever, server.Url(), stream);
        EXPECT_EQ(retriever.Client().ContentType, row.contentType);
    }
}

// A 301 raises with its status. The single recorded request shows that the Location was never
// fetched.
TEST(RetrieverResponse, RedirectIsNotFollowed)
{
    std::string location;
    LoopbackServer server([&](const std::string&) {
        return Raw("HTTP/1.1 301 Moved Permanently\r\nLocation: " + location +
                   "\r\nContent-Length: 0\r\n\r\n");
    });
    // Set after construction because the URL needs the server's port. The handler reads it by
    // reference.
    location = server.Url("/elsewhere");
    TRSSRetriever retriever;
    MemoryStream stream;
    const auto outcome = Fetch(retriever, server.Url("/moved"), stream);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->message, "301 Moved Permanently");
    EXPECT_EQ(outcome->code, 301);
    EXPECT_EQ(server.Requests().size(), 1u);
}

// Fault cases: "{port}" in the URL and message stands for the server's port, "{closed}" for a
// port that nothing listens on.
struct Fault {
    // Also becomes the test name through the naming lambda of the instantiation, so it may hold
    // only identifier characters.
    const char* name;
    // May contain "{port}" or "{closed}". Only the first of each is replaced.
    std::string url;
    // Played for every request the server gets.
    LoopbackServer::Reply reply;
    // Compared after the same placeholder replacement as the URL.
    std::string message;
};

// Without it GoogleTest prints the case's raw bytes, padding included, which memcheck
// reports as a read of uninitialised memory.
void PrintTo(const Fault& fault, std::ostream* out)
{
    *out << fault.name;
}

class RetrieverFault : public ::testing::TestWithParam<Fault> {};

TEST_P(RetrieverFault, RaisesItsMessage)
{
    const Fault& fault = GetParam();
    // The fault is captured by reference. It stays valid for the whole test because GetParam
    // returns a reference to the stored parameter.
    LoopbackServer server([&](const std::string&) { return fault.reply; });
    std::string url = fault.url;
    std::string message = fault.message;
    for (const auto& [key, port] : {std::pair{"{port}", server.Port()},
                                    std::pair{"{closed}", LoopbackServer::ClosedPort()}}) {
        for (std::string* text : {&url, &message})
            if (const auto at = text->find(key); at != std::string::npos)
                text->replace(at, std::string(key).size(), std::to_string(port));
    }
    TestRetriever retriever;
    // Short limits make the stall, trickle and size cases end quickly. Each read waits at most 300
    // ms, a whole transfer at most 1 s, and a body may hold at most 1000 bytes. The expected size
    // and deadline messages carry the figures 1000 and 1.
    retriever.Client().ReadTimeout = 300ms;
    retriever.Client().TransferTimeout = 1s;
    retriever.Client().MaxContentLength = 1000;

    const auto start = std::chrono::steady_clock::now();
    MemoryStream stream;
    const auto outcome = Fetch(retriever, url, stream);
    // Fails with "the fetch succeeded" if Retrieve returned normally.
    ASSERT_TRUE(outcome) << "the fetch succeeded";
    EXPECT_EQ(outcome->message, message);
    // Staying under 5 s shows that the 30 s stalls are cut short by the time-outs rather than
    // waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A status line and one field without the blank line, so cases can append more fields or cut the
// head off mid-way.
const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n";
// Expected for both a read time-out and a connect time-out; ConnectTimeOut reuses it.
const std::string kTimedOut = "Socket Error # 110\r\nConnection timed out.";
// Raised when the server closes before a reply is complete, wherever the cut falls.
const std::string kClosed = "Connection Closed Gracefully.";
const std::string kTooLarge = "応答が大きすぎます (上限 1000 バイト)";
const std::string kBadStatus = "Invalid HTTP status line";
const std::string kTooSlow = "応答に時間がかかりすぎます (上限 1 秒)";

// A reply sent one byte every 5 ms: its header lines each arrive within the read time-out,
// its body never ends within the deadline.
LoopbackServer::Reply Trickled(std::string bytes)
{
    // The third member is the gap between bytes. The 38-byte head plus the 1000-byte body take
    // about 5.2 s at 5 ms per byte, well past the 1 s deadline, while each 5 ms gap stays under
    // the 300 ms read time-out.
    return {std::move(bytes), 0ms, 5ms};
}

// Content-Length 1001 and chunk size 3e9 (hex for 1001) are each one byte over the 1000 limit.
// 65536 is one past the highest TCP port. A failing status outranks later read trouble:
// StatusThenStall raises "500 Oops" instead of a time-out, and StatusWithTooLargeBody raises its
// status instead of the size message. An early close still raises kClosed, as in StatusThenClose.
// BlanksAroundCode drops the blanks before the code but keeps the two between code and reason.
INSTANTIATE_TEST_SUITE_P(
    Table, RetrieverFault,
    ::testing::Values(
        Fault{"CloseBeforeStatusLine", "http://127.0.0.1:{port}/", Raw(""), kClosed},
        Fault{"CloseInStatusLine", "http://127.0.0.1:{port}/", Raw("HTTP/1.1 20"), kClosed},
        Fault{"CloseInHeaders", "http://127.0.0.1:{port}/", Raw(kHead + "Content-Le"), kClosed},
        Fault{"TruncatedBody", "http://127.0.0.1:{port}/",
              Raw(kHead + "Content-Length: 100\r\n\r\n<rss>"), kClosed},
        Fault{"CloseMidChunk", "http://127.0.0.1:{port}/",
              Raw(kHead + "Transfer-Encoding: chunked\r\n\r\n20\r\n<rss>"), kClosed},
        Fault{"StallBeforeStatusLine", "http://127.0.0.1:{port}/", Raw("", 30s), kTimedOut},
        Fault{"StallInBody", "http://127.0.0.1:{port}/",
              Raw(kHead + "Content-Length: 100\r\n\r\n<rss>", 30s), kTimedOut},
        Fault{"Refused", "http://127.0.0.1:{closed}/rss/rdf.cgi?Biztech", Raw(""),
              "Socket Error # 111\r\nConnection refused."},
        Fault{"NameLookup", "http://no-such-host.invalid/rss/rdf.cgi?ZDNet", Raw(""),
              "Socket Error # 11001\r\n"},
        Fault{"OtherScheme", "ftp://127.0.0.1:{port}/", Raw(""), "Unknown Protocol"},
        // The host and port that the request names are where it goes, or nowhere.
        Fault{"NoHost", "http:///127.0.0.1:{port}/y", LoopbackServer::Respond(200, "OK", kFeed),
              "Invalid URL: http:///127.0.0.1:{port}/y"},
        Fault{"PortOutOfRange", "http://127.0.0.1:65536/", Raw(""),
              "Invalid URL: http://127.0.0.1:65536/"},
        Fault{"AnnouncedTooLarge", "http://127.0.0.1:{port}/",
              Raw(kHead + "Content-Length: 1001\r\n\r\n" + std::string(1001, 'x')), kTooLarge},
        Fault{"ChunkedTooLarge", "http://127.0.0.1:{port}/",
              Raw(kHead + "Transfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'x') +
                  "\r\n0\r\n\r\n"),
              kTooLarge},
        Fault{"Forbidden", "http://127.0.0.1:{port}/",
              LoopbackServer::Respond(403, "Forbidden", ""), "403 Forbidden"},
        Fault{"TrickleBeyondDeadline", "http://127.0.0.1:{port}/",
              Trickled("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x')),
              kTooSlow},
        Fault{"BlanksAroundCode", "http://127.0.0.1:{port}/",
              Raw("HTTP/1.0  404  Not Found\r\nContent-Length: 4\r\n\r\ngone"), "404  Not Found"},
        Fault{"NoCode", "http://127.0.0.1:{port}/",
              Raw("HTTP/1.1 OK\r\nContent-Length: 4\r\n\r\ngone"), kBadStatus},
        Fault{"BadContentLength", "http://127.0.0.1:{port}/",
              Raw("HTTP/1.1 200 OK\r\nContent-Length: 4x\r\n\r\ngone"),
              "Invalid Content-Length: 4x"},
        Fault{"VersionOnly", "http://127.0.0.1:{port}/",
              Raw("HTTP/1.1\r\nContent-Length: 4\r\n\r\ngone"), kBadStatus},
        Fault{"NoHttpPrefix", "http://127.0.0.1:{port}/",
              Raw("FOO 200 OK\r\nContent-Length: 4\r\n\r\ngone"), kBadStatus},
        Fault{"NoBlankAfterCode", "http://127.0.0.1:{port}/",
              Raw("HTTP/1.1 200OK\r\nContent-Length: 4\r\n\r\ngone"), kBadStatus},
        Fault{"CodeNotANumber", "http://127.0.0.1:{port}/",
              Raw("HTTP/1.1 abc OK\r\nContent-Length: 4\r\n\r\ngone"), kBadStatus},
        Fault{"CodeOfFiveDigits", "http://127.0.0.1:{port}/",
              Raw("HTTP/1.1 20000 OK\r\nContent-Length: 4\r\n\r\ngone"), kBadStatus},
        Fault{"StatusWithoutReason", "http://127.0.0.1:{port}/", Raw("HTTP/1.0 404\r\n\r\ngone"),
              "404"},
        Fault{"StatusThenClose", "http://127.0.0.1:{port}/",
              Raw("HTTP/1.1 503 Service Unavailable\r\nContent-Le"), kClosed},
        Fault{"StatusThenTruncatedBody", "http://127.0.0.1:{port}/",
              Raw("HTTP/1.1 500 Oops\r\nContent-Length: 40\r\n\r\ngone"), kClosed},
        Fault{"StatusThenTruncatedChunk", "http://127.0.0.1:{port}/",
              Raw("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n20\r\ngone"),
              kClosed},
        Fault{"StatusThenStall", "http://127.0.0.1:{port}/",
              Raw("HTTP/1.1 500 Oops\r\nContent-Length: 40\r\n\r\ngone", 30s), "500 Oops"},
        Fault{"StatusWithTooLargeBody", "http://127.0.0.1:{port}/",
              Raw("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 1001\r\n\r\n" +
                  std::string(1001, 'x')),
              "502 Bad Gateway"}),
    [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

// Reply shapes, each played whole and then a byte at a time: the reader comes to the same end
// however the bytes arrive. Every body that reads is "<rss>".
struct Shape {
    const char* name;
    // The whole reply, status line included; the server closes after it.
    std::string reply;
    std::string message = {}; // raised; empty when the fetch succeeds
};

// Prints only the name, as for Fault.
void PrintTo(const Shape& shape, std::ostream* out)
{
    *out << shape.name;
}

class RetrieverFraming : public ::testing::TestWithParam<Shape> {};

TEST_P(RetrieverFraming, SameEndWholeAndByteByByte)
{
    const Shape& shape = GetParam();
    // Large replies go out a byte per send without pause: the reader then gets reads of
    // every size. Small ones are trickled, so that each read gets one byte.
    const LoopbackServer::Reply pieces = shape.reply.size() > 4096
                                             ? LoopbackServer::Reply{shape.reply, 0ms, 0ms, 1}
                                             : LoopbackServer::Reply{shape.reply, 0ms, 1ms};
    // The byte-by-byte reply uses 1 ms per byte only below 4097 bytes. For a 70000-byte reply that
    // pace would take 70 s, so large replies go as 1-byte pieces with no pause. The trace label
    // reads "byte by byte" whenever a trickle or a piece size is set.
    for (const LoopbackServer::Reply& reply : {Raw(shape.reply), pieces}) {
        SCOPED_TRACE(reply.trickle.count() || reply.piece ? "byte by byte" : "whole");
        // A fresh server and retriever for each pass, so the whole pass cannot leave state for the
        // byte-by-byte pass.
        LoopbackServer server([&](const std::string&) { return reply; });
        TestRetriever retriever;
        // The same 1000-byte body limit as the fault table. The head limits tested below have
        // their own messages.
        retriever.Client().MaxContentLength = 1000;
        MemoryStream stream;
        const auto outcome = Fetch(retriever, server.Url(), stream);
        // An empty message means success, with the body "<rss>".
        if (shape.message.empty()) {
            EXPECT_EQ(outcome, std::nullopt);
            EXPECT_EQ(stream.Text(), "<rss>");
        } else {
            ASSERT_TRUE(outcome) << "the fetch succeeded";
            EXPECT_EQ(outcome->message, shape.message);
        }
    }
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kChunked = "Transfer-Encoding: chunked\r\n";
// Applies to a line without its CRLF. Field(65536) yields exactly 65536 bytes before CRLF and
// passes; Field(65537) fails.
const std::string kLineTooLong = "応答の行が長すぎます (上限 65536 バイト)";
// LinesAtTheLimit passes at 1000 lines: status line, 997 fields, Content-Length and the blank
// line. TinyLinesOverTheLimit sends 20000 fields and fails.
const std::string kTooManyLines = "応答のヘッダーの行が多すぎます (上限 1000 行)";

// length is the line's size without CRLF, including the 11-byte "X-Padding: " prefix. It must be
// at least 11, or length - 11 wraps around as a size_t and the string constructor throws.
std::string Field(std::size_t length)
{
    return "X-Padding: " + std::string(length - 11, 'p') + "\r\n";
}

// times 0 gives an empty string.
std::string Repeated(const std::string& text, std::size_t times)
{
    std::string out;
    while (times-- > 0)
        out += text;
    return out;
}

// Leading zeros are allowed: a 20-digit "3" is still 3. ChunkSizeBeyondAnyBody is hex 2 to the
// 64th, too large for 64 bits. Transfer-Encoding fields combine across lines and match "Chunked"
// case-insensitively, so chunked coding wins over Content-Length 99. The head limit is 262144 even
// though five 60000-byte fields each pass the line limit. Control bytes in server text become
// U+FFFD and a tab becomes a space. U+202E, U+2066, U+2069 and U+200B are removed. LongReason
// keeps 65 repetitions of its three characters and adds an ellipsis.
INSTANTIATE_TEST_SUITE_P(
    Table, RetrieverFraming,
    ::testing::Values(
        // Chunked coding
        Shape{"ChunkSizesWithLeadingZeros",
              kOk + kChunked +
                  "\r\n00000000000000000003\r\n<rs\r\n002 ; a=\"b\"\r\ns>\r\n"
                  "0000000000000000000\r\nX-Trailer: t\r\n\r\n"},
        Shape{"ChunkLongerThanItsSize", kOk + kChunked + "\r\n5\r\n<rss>EXTRA\r\n0\r\n\r\n",
              "Invalid chunk: longer than its size"},
        Shape{"ChunkSizeWithJunk", kOk + kChunked + "\r\n5 x\r\n<rss>\r\n0\r\n\r\n",
              "Invalid chunk size"},
        Shape{"ChunkSizeBeyondAnyBody", kOk + kChunked + "\r\n0010000000000000000\r\n<rss>",
              "Invalid chunk size"},
        Shape{"ChunkedOnlyAsAWord",
              kOk + "Transfer-Encoding: notchunked\r\n\r\n5\r\n<rss>\r\n0\r\n\r\n",
              "Unsupported transfer coding: notchunked"},
        Shape{"ChunkedNotLast",
              kOk + "Transfer-Encoding: chunked, gzip\r\n\r\n5\r\n<rss>\r\n0\r\n\r\n",
              "Unsupported transfer coding: chunked, gzip"},
        Shape{"UnaskedGzip",
              kOk + "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\n\x1f\x8b\x08\x00",
              "Unsupported transfer coding: gzip"},
        Shape{"CodingOutranksLength",
              kOk + "Transfer-Encoding: identity\r\nContent-Length: 99\r\nTransfer-Encoding: "
                    "Chunked\r\n\r\n5\r\n<rss>\r\n0\r\n\r\n"},
        // What follows the length is not body.
        Shape{"IdentityFramedByLength",
              kOk + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\n<rss>after"},
        Shape{"IdentityTwiceFramedByLength",
              kOk + "Transfer-Encoding: identity, identity\r\nContent-Length: 5\r\n\r\n"
                    "<rss>after"},
        Shape{"IdentityWithoutLengthReadsToTheClose",
              kOk + "Transfer-Encoding: identity\r\n\r\n<rss>"},
        // Content-Length
        Shape{"SameLengthRepeated",
              kOk + "Content-Length: 5\r\nContent-Length: 5, 05\r\n\r\n<rss>"},
        Shape{"DifferentLengths", kOk + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n<rss>!",
              "Invalid Content-Length: 5, 6"},
        Shape{"EmptyLength", kOk + "Content-Length:\r\n\r\n<rss>", "Invalid Content-Length: "},
        Shape{"FoldedLength", kOk + "Content-Length: 5\r\n 5\r\n\r\n<rss>",
              "Invalid Content-Length: 5 5"},
        // A failing status outranks what goes wrong after it.
        Shape{"NotFoundWithBadChunkSize",
              "HTTP/1.1 404 Not Found\r\n" + kChunked + "\r\nzz\r\n<rss>\r\n0\r\n\r\n",
              "404 Not Found"},
        Shape{"NotFoundWithLongChunk",
              "HTTP/1.1 404 Not Found\r\n" + kChunked + "\r\n1\r\n<rss>\r\n0\r\n\r\n",
              "404 Not Found"},
        Shape{"NotFoundWithGzip", "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: gzip\r\n\r\nx",
              "404 Not Found"},
        // Interim replies
        Shape{"InterimRepliesSkipped",
              "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + kOk +
                  "Content-Length: 5\r\n\r\n<rss>"},
        Shape{"UnaskedSwitchingProtocols",
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n" + kOk +
                  "Content-Length: 5\r\n\r\n<rss>",
              "101 Switching Protocols"},
        // Bounds
        Shape{"LineAtTheLimit", kOk + Field(65536) + "Content-Length: 5\r\n\r\n<rss>"},
        Shape{"LineOverTheLimit", kOk + Field(65537) + "Content-Length: 5\r\n\r\n<rss>",
              kLineTooLong},
        Shape{"StatusLineOverTheLimit", "HTTP/1.1 200 " + std::string(70000, 'K'), kLineTooLong},
        Shape{"HeadOverTheLimit",
              kOk + Field(60000) + Field(60000) + Field(60000) + Field(60000) + Field(60000) +
                  "Content-Length: 5\r\n\r\n<rss>",
              "応答のヘッダーが大きすぎます (上限 262144 バイト)"},
        Shape{"EndlessInterimReplies",
              [] {
                  std::string replies;
                  // Stops at exactly 300000 bytes: 12000 replies of 25 bytes, or 24000 lines. This
                  // shows that the line cap counts lines across interim replies, not per reply.
                  while (replies.size() < 300000)
                      replies += "HTTP/1.1 100 Continue\r\n\r\n";
                  return replies;
              }(),
              kTooManyLines},
        Shape{"LinesAtTheLimit", kOk + Repeated("a:\r\n", 997) + "Content-Length: 5\r\n\r\n<rss>"},
        Shape{"TinyLinesOverTheLimit", kOk + Repeated("a:\r\n", 20000) + "\r\n<rss>",
              kTooManyLines},
        // Status lines of other versions than 1.0 and 1.1, and lines that other readers on
        // the way would split otherwise than we do
        Shape{"MinorVersionTwo", "HTTP/1.2 200 OK\r\nContent-Length: 5\r\n\r\n<rss>", kBadStatus},
        Shape{"LongMinorVersion", "HTTP/1.0123 200 OK\r\nContent-Length: 5\r\n\r\n<rss>",
              kBadStatus},
        Shape{"VersionTwo", "HTTP/2 200\r\nContent-Length: 5\r\n\r\n<rss>", kBadStatus},
        Shape{"LowerCaseVersion", "http/1.1 200 OK\r\nContent-Length: 5\r\n\r\n<rss>", kBadStatus},
        Shape{"LowerCaseNotFound", "http/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone",
              kBadStatus},
        Shape{"NulInStatusLine",
              std::string("HTTP/1.1 200 O\0K\r\nContent-Length: 5\r\n\r\n<rss>", 44), kBadStatus},
        Shape{"CrInStatusLine", "HTTP/1.1 200 O\rK\r\nContent-Length: 5\r\n\r\n<rss>", kBadStatus},
        Shape{"NulInHeader",
              kOk + std::string("X-A: 1\0Content-Length: 3\r\nContent-Length: 5\r\n\r\n<rss>", 52),
              "Invalid HTTP header line: a NUL byte"},
        Shape{"CrInHeader", kOk + "X-A: 1\rContent-Length: 3\r\nContent-Length: 5\r\n\r\n<rss>",
              "Invalid HTTP header line: a CR without LF"},
        Shape{"CrInTrailer", kOk + kChunked + "\r\n5\r\n<rss>\r\n0\r\nX-T: 1\rX: 2\r\n\r\n",
              "Invalid HTTP header line: a CR without LF"},
        Shape{"HeaderWithoutColon", kOk + "Content-Length 3\r\nContent-Length: 5\r\n\r\n<rss>",
              "Invalid HTTP header line without a colon: Content-Length 3"},
        Shape{"FoldedLineIsNoHeader", kOk + "X-A: 1\r\n  2\r\nContent-Length: 5\r\n\r\n<rss>"},
        // Server text in messages
        Shape{"EscapesInReason",
              "HTTP/1.1 404 Not\x1b]0;owned\x07\tFound\r\nContent-Length: 0\r\n\r\n",
              "404 Not\uFFFD]0;owned\uFFFD Found"},
        Shape{"LongReason", "HTTP/1.1 500 " + Repeated("不具合", 6000) + "\r\n\r\n",
              "500 " + Repeated("不具合", 65) + "…"},
        Shape{"EscapesInLength", kOk + "Content-Length: 5\x1b[2J\r\n\r\n<rss>",
              "Invalid Content-Length: 5\uFFFD[2J"},
        Shape{"ReversingControlsInReason",
              "HTTP/1.1 404 report\u202Egnp.exe \u2066x\u2069\u200B\r\nContent-Length: 0\r\n\r\n",
              "404 reportgnp.exe x"},
        // What we do not read
        Shape{"NoLineEndAtAll", "<rss version=\"0.91\"><channel/></rss>", kBadStatus}),
    [](const ::testing::TestParamInfo<Shape>& info) { return info.param.name; });

// A bare listening socket on 127.0.0.1 that accepts nothing by itself.
class Listener {
public:
    // address_ starts zeroed, so the port is 0 and bind picks a free port. getsockname reads that
    // port back for Url. A failed socket() leaves -1, which makes bind fail and throw.
    explicit Listener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address_;
        if (::bind(fd_, Address(), length) != 0 || ::listen(fd_, backlog) != 0)
            throw std::runtime_error("bind or listen failed");
        ::getsockname(fd_, Address(), &length);
    }
    // Closes the queued client sockets and then the listener. No connection is ever accepted, so
    // no accepted socket needs closing.
    ~Listener()
    {
        for (int fd : clients_)
            ::close(fd);
        ::close(fd_);
    }

    // Uses the port the kernel assigned in the constructor.
    std::string Url() const
    {
        return "http://127.0.0.1:" + std::to_string(ntohs(address_.sin_port)) + "/";
    }
    // Fills the accept queue (one connection with a backlog of 0): the kernel then drops
    // further SYNs, so a connect hangs.
    void Fill()
    {
        // Non-blocking connects return at once. Polling the first client for POLLOUT waits up to
        // 10 s until its handshake completes, which shows it sits in the queue.
        for (int i = 0; i < 2; ++i) {
            clients_.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            ::connect(clients_.back(), Address(), sizeof address_);
        }
        pollfd queued{clients_.front(), POLLOUT, 0};
        if (::poll(&queued, 1, 10000) != 1)
            throw std::runtime_error("the accept queue never filled");
    }
    // A listening socket polls readable while a connection waits to be accepted. The zero time-out
    // checks without waiting.
    bool ConnectionPending() const
    {
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, 0) > 0;
    }

private:
    // The socket calls take a generic sockaddr pointer.
    sockaddr* Address() { return reinterpret_cast<sockaddr*>(&address_); }

    int fd_;
    // Zero-initialised so that bind gets port 0 and the wildcard-free loopback address set in the
    // constructor.
    sockaddr_in address_{};
    std::vector<int> clients_;
};

// Swaps the leading "http" (4 characters) for "https". The client must fail with the intercept
// message before any connection reaches the listener's queue.
TEST(RetrieverFaults, HttpsNeverConnects)
{
    Listener listener(8);
    std::string url = listener.Url();
    url.replace(0, 4, "https");
    TRSSRetriever retriever;
    MemoryStream stream;
    const auto outcome = Fetch(retriever, url, stream);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->message, "Intercept value is not valid");
    EXPECT_FALSE(listener.ConnectionPending());
}

// With the accept queue full, the handshake never completes, so only the 300 ms connect time-out
// can end the fetch. It raises the same text as a read time-out.
TEST(RetrieverFaults, ConnectTimeOut)
{
    Listener listener(0);
    listener.Fill();
    TestRetriever retriever;
    retriever.Client().ConnectTimeout = 300ms;
    MemoryStream stream;
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = Fetch(retriever, listener.Url(), stream);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->message, kTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Every proxy variable points at a port with no listener, and the no_proxy exemptions are unset.
// The fetch still succeeds, and the target recorded is the origin-form path rather than an
// absolute URL, so the request went straight to the server.
TEST(RetrieverConnection, ProxyVariablesAreIgnored)
{
    LoopbackServer server(
        [](const std::string&) { return LoopbackServer::Respond(200, "OK", kFeed); });
    const std::string deadProxy =
        "http://127.0.0.1:" + std::to_string(LoopbackServer::ClosedPort());
    EnvironmentGuard environment;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        environment.Set(name, deadProxy);
    for (const char* name : {"no_proxy", "NO_PROXY"})
        environment.Unset(name);

    TRSSRetriever retriever;
    MemoryStream stream;
    EXPECT_EQ(Fetch(retriever, server.Url("/rss/rdf.cgi?HotWired"), stream), std::nullopt);
    EXPECT_EQ(stream.Text(), kFeed);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(LoopbackServer::TargetOf(server.Requests()[0]), "/rss/rdf.cgi?HotWired");
}

// The server keeps each connection open after its reply and answers one request per
// connection: a reused connection would stall the second fetch.
TEST(RetrieverConnection, FreshConnectionPerFetch)
{
    // The 30 s stall holds each connection open after the reply. Content-Length lets the client
    // finish without waiting for the close.
    LoopbackServer server([](const std::string&) {
        return Raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kFeed.size()) +
                       "\r\n\r\n" + kFeed,
                   30s);
    });
    TestRetriever retriever;
    // A client that waited for the close, or reused the held connection, would hit this 2 s
    // time-out and fail the fetch.
    retriever.Client().ReadTimeout = 2s;
    for (int i = 0; i < 3; ++i) {
        MemoryStream stream;
        EXPECT_EQ(Fetch(retriever, server.Url("/rss/rdf.cgi?Linux24"), stream), std::nullopt);
        EXPECT_EQ(stream.Text(), kFeed);
    }
    // Three requests show three separate connections, each answered once.
    EXPECT_EQ(server.Requests().size(), 3u);
}

// The built-in host is reached through the account's socket when that is a socket in a folder
// of this account alone, with the very bytes that TCP carries; anywhere else the socket is not
// trusted and the fetch goes over TCP (to a listener of this account, as this test's is).
TEST(RetrieverOwnService, SameBytesThroughTheAccountsSocket)
{
    ScratchFolder scratch("own-service");
    const auto respond = [](const std::string&) {
        return LoopbackServer::Respond(200, "OK", kFeed);
    };
    LoopbackServer tcp(respond);
    const std::string host = "127.0.0.1:" + std::to_string(tcp.Port());
    const std::string target = "/rss/rdf.cgi?InternetWatch";
    // Only mode 0700 makes the folder this account's alone. 0755 and 0770 give others read or
    // group access and must fall back to TCP.
    const struct {
        const char* folder;
        mode_t mode;
        bool throughSocket;
    } rows[] = {
        {"private", 0700, true},
        {"shared", 0755, false},
        {"group", 0770, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.folder);
        const std::filesystem::path folder = scratch.Path() / row.folder;
        ASSERT_EQ(::mkdir(folder.c_str(), row.mode), 0);
        ASSERT_EQ(::chmod(folder.c_str(), row.mode), 0); // whatever the umask
        // Serves the same reply on a Unix socket inside the folder.
        LoopbackServer unix(respond, (folder / "aggregator.sock").string());
        TestRetriever retriever;
        // OwnHost names the TCP server's host and port, so the same URL can reach either server
        // and the choice of route is the only difference.
        retriever.Client().OwnHost = host;
        retriever.Client().OwnSocket = (folder / "aggregator.sock").string();
        // Taken before the fetch so the check can tell whether this row added a TCP request.
        const std::size_t overTcp = tcp.Requests().size();
        MemoryStream stream;
        EXPECT_EQ(Fetch(retriever, "http://" + host + target, stream), std::nullopt);
        EXPECT_EQ(stream.Text(), kFeed);
        const auto& served = row.throughSocket ? unix.Requests() : tcp.Requests();
        ASSERT_FALSE(served.empty());
        // The socket route must carry the exact bytes of a TCP request, Host included.
        EXPECT_EQ(served.back(), RequestFor(target, host));
        EXPECT_EQ(unix.Requests().size(), row.throughSocket ? 1u : 0u);
        EXPECT_EQ(tcp.Requests().size(), overTcp + (row.throughSocket ? 0u : 1u));
    }
}
