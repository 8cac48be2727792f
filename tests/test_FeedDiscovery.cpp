// Finding the feeds behind an address: announced links, usual addresses and the reasons an
// address gives none.
#include "AlternateLinks.h"
#include "FeedFinder.h"
#include "LoopbackServer.h"

#include <gtest/gtest.h>

// The cases cover double, single and missing quotes, upper-case names, a rel with several values,
// a type with parameters, &amp; decoded to &, non-feed types ignored, a repeated href kept once, a
// tag whose name only starts with "link" ignored, an unterminated value running to the end of
// input, and empty input.
TEST(AlternateLinks, TakesFeedLinksOfAnyQuotingOnce)
{
    const struct {
        std::string html;
        std::vector<std::string> hrefs;
    } cases[] = {
        {R"(<head><link rel="alternate" type="application/rss+xml" href="/a.rss" title="A"></head>)",
         {"/a.rss"}},
        {"<LINK REL=Alternate TYPE='application/atom+xml' HREF=b.xml>", {"b.xml"}},
        {R"(<link rel="alternate feed" type="application/rdf+xml; charset=utf-8" href="c?x=1&amp;y=2"/>)",
         {"c?x=1&y=2"}},
        {R"(<link rel="stylesheet" type="text/css" href="s.css"><link rel="alternate" type="text/html" href="x">)",
         {}},
        {R"(<link rel="alternate" type="application/rss+xml" href="d"><link rel="alternate" type="application/rss+xml" href="d">)",
         {"d"}},
        {R"(<linkage rel="alternate" type="application/rss+xml" href="e">)", {}},
        {R"(<link rel="alternate" type="application/rss+xml" href="unterminated)",
         {"unterminated"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> hrefs;
        // The hrefs are collected in the order AlternateLinks yields them, so the order of the
        // expected vectors matters.
        for (const AlternateLink& link : AlternateLinks(c.html))
            hrefs.push_back(link.href);
        EXPECT_EQ(hrefs, c.hrefs) << c.html;
    }
}

TEST(FeedFinder, NamesWhyAnAddressGivesNoFeed)
{
    // Routes by request target: /page is HTML with no announced feeds, /text is plain text, and
    // /rss and its percent-encoded name serve the feed. /stall sends a header promising 1000
    // bytes, then only four of them.
    LoopbackServer server([](const std::string& request) {
        const std::string target = LoopbackServer::TargetOf(request);
        if (target == "/page")
            return LoopbackServer::Respond(200, "OK", "<!DOCTYPE html><html><head></head></html>",
                                           "text/html");
        if (target == "/text")
            return LoopbackServer::Respond(200, "OK", "just words", "text/plain");
        if (target == "/rss" || target == "/my%20feed.rss")
            return LoopbackServer::Respond(
                200, "OK",
                "<rss version=\"2.0\"><channel><title>Usual</title><item><title>u</title>"
                "<link>http://a/u</link></item></channel></rss>");
        // The 30-second value is far beyond the 1-second stallTimeout set below, so this fetch
        // must end as TimedOut.
        if (target == "/stall")
            return LoopbackServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<rss",
                                         std::chrono::seconds(30)};
        // Any other target gives 404, which Find reports as NotFound.
        return LoopbackServer::Respond(404, "Not Found", "");
    });
    // The internet through a proxy, where a page sends the search on to this machine.
    LoopbackServer proxy([&server](const std::string&) {
        return LoopbackServer::Reply{"HTTP/1.1 302 Found\r\nLocation: " + server.Url("/rss") +
                                     "\r\nContent-Length: 0\r\n\r\n"};
    });
    UpstreamFetcher::Limits limits;
    // Keeps the /stall case to about a second.
    limits.stallTimeout = std::chrono::seconds(1);
    limits.proxy = proxy.Url("");
    const struct {
        std::string address;
        FeedProblem problem;
    } cases[] = {
        {server.Url("/missing"), FeedProblem::NotFound},
        {server.Url("/text"), FeedProblem::NotAFeed},
        {"ftp://example.org/", FeedProblem::BadAddress},
        {"http://127.0.0.1:" + std::to_string(LoopbackServer::ClosedPort()) + "/",
         FeedProblem::CannotConnect},
        {server.Url("/stall"), FeedProblem::TimedOut},
        {"http://news.example/to-this-machine", FeedProblem::LocalTarget},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FeedFinder(limits).Find(c.address).problem, c.problem) << c.address;

    // Addresses as people type and paste them.
    const std::string hostPort = server.Url("/").substr(7, server.Url("/").size() - 8);
    // In the second case the surrounding spaces and newline are trimmed and the space is encoded
    // as %20, which is why the server also answers /my%20feed.rss.
    const struct {
        std::string typed;
        std::string fetched;
    } typed[] = {
        {hostPort + "/rss", server.Url("/rss")}, // no server answers https there
        {"  " + server.Url("/my feed.rss") + "\n", server.Url("/my%20feed.rss")},
    };
    for (const auto& c : typed) {
        const Discovery found = FeedFinder(limits).Find(c.typed);
        // address is what was actually fetched after these repairs, not what was typed.
        EXPECT_EQ(found.address, c.fetched) << c.typed;
        ASSERT_EQ(found.feeds.size(), 1u) << c.typed;
        EXPECT_EQ(found.feeds[0].title, "Usual") << c.typed;
    }

    // A page that announces nothing: the site's usual addresses are tried.
    const Discovery usual = FeedFinder({}).Find(server.Url("/page"));
    ASSERT_EQ(usual.feeds.size(), 1u);
    EXPECT_EQ(usual.feeds[0].url, server.Url("/rss"));
    EXPECT_EQ(usual.feeds[0].title, "Usual");
}
