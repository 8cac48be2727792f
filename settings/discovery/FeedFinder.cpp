/*
 * Finds the feeds behind a typed address. Find tidies the address and fetches it. If the body
 * reads as a feed it is the answer. Otherwise the page's alternate links, resolved against the
 * final URL, or failing those the site's usual addresses, are all fetched together, and those that
 * read as feeds are kept. Every fetch goes through the one fetcher_, with the index of each URL as
 * its id. Cancel sets cancelled_ from another thread, and Wakeup lets a waiting Poll return so
 * fetchAll can notice it.
 */
#include "FeedFinder.h"

#include "AlternateLinks.h"
#include "Exception.h"
#include "FeedReading.h"
#include "FeedUrl.h"
#include "Text.h"
#include "Url.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

namespace {

// Markup of a page near the start of what failed as a feed: a page, however sloppy.
bool HasPageMarkup(const std::string& body)
{
    // Looks only at the first 4096 bytes, lowered.
    const std::string head = LowerAscii(body.substr(0, 4096));
    return head.find("<html") != std::string::npos ||
           head.find("<!doctype html") != std::string::npos ||
           head.find("<head") != std::string::npos;
}

// Returns nothing when the body does not read as a feed, and gives the reason through error when
// asked. Headlines are capped at previewItems.
std::optional<FeedCandidate> Read(const std::string& url, const FetchResult& result,
                                  std::string* error = nullptr)
{
    try {
        FeedContents contents = ReadFeedContents(result.body, result.finalUrl, result.charset,
                                                 FeedFinder::previewItems);
        return FeedCandidate{url, std::move(contents.title), std::move(contents.headlines)};
    } catch (const Exception& e) {
        if (error)
            *error = e.Message;
    }
    return std::nullopt;
}

} // namespace

FeedFinder::FeedFinder(UpstreamFetcher::Limits limits) : fetcher_(limits) {}

void FeedFinder::Cancel()
{
    cancelled_ = true;
    fetcher_.Wakeup();
}

std::vector<std::string> FeedFinder::UsualAddresses(const std::string& url)
{
    const auto authority = url.find("//");
    const std::string origin =
        url.substr(0, authority == std::string::npos ? 0 : url.find_first_of("/?#", authority + 2));
    std::vector<std::string> addresses;
    for (const char* path : {"/feed", "/rss", "/rss.xml", "/feed.xml", "/atom.xml", "/index.xml",
                             "/index.rdf", "/feeds/posts/default"})
        addresses.push_back(origin + path);
    return addresses;
}

Discovery FeedFinder::Find(const std::string& address)
{
    std::string typed;
    // Outer blanks go through Trimmed. Inner spaces and tabs become %20, and line breaks are
    // dropped.
    for (const char c : Trimmed(address)) {
        if (c == ' ' || c == '\t')
            typed += "%20";
        else if (c != '\r' && c != '\n') // a paste broken over lines
            typed += c;
    }
    const bool schemeless = typed.find("://") == std::string::npos;
    std::string given = schemeless ? "https://" + typed : typed;
    Discovery found;
    found.address = given;
    if (!NormalizedFeedUrl(given)) {
        found.problem = FeedProblem::BadAddress;
        return found;
    }

    // Runs the fetches of urls side by side; nothing when cancelled.
    const auto fetchAll =
        [this](const std::vector<std::string>& urls) -> std::optional<std::vector<FetchResult>> {
        // results is indexed like urls, because each fetch is started with its index as its id.
        std::vector<FetchResult> results(urls.size());
        for (std::size_t i = 0; i < urls.size(); ++i)
            fetcher_.Start(i, urls[i], {}, {});
        while (fetcher_.Running() > 0) {
            if (cancelled_)
                return std::nullopt;
            for (auto& [index, result] : fetcher_.Poll(std::chrono::milliseconds(250)))
                results[index] = std::move(result);
        }
        // Checked again because Cancel may come during the last Poll.
        if (cancelled_)
            return std::nullopt;
        return results;
    };

    auto page = fetchAll({given});
    // The fallback applies only when no HTTP status came back at all. A server that answers https
    // with an error status does not lead to an http try.
    if (page && schemeless && page->front().outcome != FetchResult::Outcome::Fresh &&
        page->front().status == 0) {
        // No server answered on https: many sites still serve their feeds on http only.
        given = "http://" + typed;
        found.address = given;
        page = fetchAll({given});
    }
    if (!page) {
        found.problem = FeedProblem::Cancelled;
        return found;
    }
    const FetchResult& first = page->front();
    if (first.outcome != FetchResult::Outcome::Fresh) {
        found.problem = ProblemOf(first);
        found.detail = first.error;
        return found;
    }
    // A page is not read as a feed first: a parse of it would only delay the search.
    if (!IsHtmlPage(first.body)) {
        std::string notFeed;
        if (auto feed = Read(given, first, &notFeed)) {
            found.feeds.push_back(std::move(*feed));
            return found;
        }
        if (!HasPageMarkup(first.body)) {
            found.problem = FeedProblem::NotAFeed;
            found.detail = notFeed;
            return found;
        }
    }

    std::vector<std::string> urls;
    std::map<std::string, std::string> announcedTitles;
    for (const AlternateLink& link : AlternateLinks(first.body)) {
        // Relative hrefs are resolved against the address after redirects. Duplicates are checked
        // after resolution, so the first title for a URL is kept.
        const std::string url = ResolveUrl(first.finalUrl, link.href);
        if (NormalizedFeedUrl(url) && std::find(urls.begin(), urls.end(), url) == urls.end()) {
            urls.push_back(url);
            announcedTitles[url] = link.title;
        }
    }
    // The usual addresses are tried only when the page announces no usable feed URL.
    if (urls.empty())
        urls = UsualAddresses(first.finalUrl);
    const auto feeds = fetchAll(urls);
    if (!feeds) {
        found.problem = FeedProblem::Cancelled;
        return found;
    }
    // Candidates that fail to fetch or to read are skipped. Those that succeed stay in the order
    // of urls.
    for (std::size_t i = 0; i < urls.size(); ++i) {
        if ((*feeds)[i].outcome != FetchResult::Outcome::Fresh)
            continue;
        if (auto feed = Read(urls[i], (*feeds)[i])) {
            // The feed's own title wins, and the title the page announced fills in only when that
            // is empty.
            if (feed->title.empty())
                feed->title = announcedTitles[urls[i]];
            found.feeds.push_back(std::move(*feed));
        }
    }
    if (found.feeds.empty()) {
        found.problem = FeedProblem::NoFeed;
        found.detail = "no feed announced by " + first.finalUrl + " or at the usual addresses";
    }
    return found;
}
