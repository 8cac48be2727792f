// ombrel-aggregator over 24 loopback upstreams of 1,200 long items (about 10 MB each) with
// max_items = 50, against the same service over 24 upstreams of 50 such items: resident memory
// at the peak of the first refresh and after it (goal: at most 2x), and how long the reader's
// requests take while the refresh runs (goal: under 50 ms each). The first request waits, by
// design, until its name's upstreams were fetched once; it is shown apart.

#include "AggregatorProcess.h"
#include "LoopbackServer.h"
#include "Median.h"
#include "RSSSourcesUnit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <curl/curl.h>
#include <iostream>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUpstreams = 24;
constexpr int kLargeItems = 1200;
constexpr int kSmallItems = 50;
constexpr double kGoalRatio = 2.0;
constexpr double kGoalMilliseconds = 50.0;

std::string Feed(int upstream, int items)
{
    std::string paragraph;
    while (paragraph.size() < 8000)
        paragraph += "開発チームは本日、新しい版を公開した。描画エンジンを刷新し、ページの表示に"
                     "かかる時間を従来の半分に短縮したという。 ";
    std::string feed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\">"
                       "<channel><title>上流 " +
                       std::to_string(upstream) + "</title><link>http://u.example/</link>";
    for (int i = 0; i < items; ++i)
        feed += "<item><title>第" + std::to_string(i) +
                "報: 新しいブラウザの正式版が公開</title><link>http://u.example/" +
                std::to_string(upstream) + "/" + std::to_string(i) + "</link><description>" +
                paragraph + "</description><pubDate>Wed, 16 Dec 2026 " +
                std::to_string(10 + i % 10) + ":" + std::to_string(10 + i % 50) +
                ":00 GMT</pubDate></item>";
    return feed + "</channel></rss>\n";
}

struct Run {
    long peakKiB = 0;
    long afterKiB = 0;
    double refreshSeconds = 0;
    double firstMs = 0;           // the first request, which waits for the first fetch
    std::vector<double> duringMs; // the reader's later requests while the refresh runs
    std::vector<double> idleMs;   // and once it is over
};

double AskMs(const std::string& url)
{
    const auto asked = Clock::now();
    HttpGet(url);
    return std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
}

// Starts the service over the upstreams, asks for a feed as the reader would while the first
// refresh runs, and measures.
Run Measure(int items)
{
    std::vector<std::unique_ptr<LoopbackServer>> upstreams;
    std::map<std::string, std::vector<std::string>> sources;
    for (int i = 0; i < kUpstreams; ++i) {
        upstreams.push_back(
            std::make_unique<LoopbackServer>([feed = Feed(i, items)](const std::string&) {
                return LoopbackServer::Respond(200, "OK", feed);
            }));
        sources[BuiltInFeedNames()[static_cast<std::size_t>(i) % 8]].push_back(
            upstreams.back()->Url("/feed.rss"));
    }

    Run run;
    const auto start = Clock::now();
    AggregatorProcess aggregator(sources);
    std::atomic<bool> refreshed{false};
    const std::string url = "http://" + aggregator.Host() + "/rss/rdf.cgi?InternetWatch";
    std::thread reader([&] {
        run.firstMs = AskMs(url);
        while (!refreshed) {
            run.duringMs.push_back(AskMs(url));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const bool done = aggregator.WaitForRefresh(300);
    run.refreshSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    refreshed = true;
    reader.join();
    if (!done)
        throw std::runtime_error("the refresh did not end within 300 s");
    // The cache is written once the fetches are over; give it that moment.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (std::size_t i = 0; i < run.duringMs.size(); ++i)
        run.idleMs.push_back(AskMs(url));
    run.peakKiB = aggregator.PeakResidentKiB();
    run.afterKiB = aggregator.ResidentKiB();
    return run;
}

void Report(const char* what, long large, long small)
{
    const double ratio = static_cast<double>(large) / small;
    std::cout << what << ": " << large / 1024.0 << " MiB with " << kLargeItems
              << " items an upstream, " << ratio << "x of " << small / 1024.0 << " MiB with "
              << kSmallItems << " (goal <= " << kGoalRatio
              << "x): " << (ratio <= kGoalRatio ? "met" : "NOT met") << "\n";
}

} // namespace

int main()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    try {
        const Run small = Measure(kSmallItems);
        const Run large = Measure(kLargeItems);
        std::cout << kUpstreams << " upstreams, max_items = 50; refresh " << large.refreshSeconds
                  << " s (large) and " << small.refreshSeconds << " s (small) from start\n";
        Report("resident memory at the peak", large.peakKiB, small.peakKiB);
        Report("resident memory after the refresh", large.afterKiB, small.afterKiB);
        const double slowest = Percentile(large.duringMs, 1.0);
        std::cout << "reader requests during the large refresh (" << large.duringMs.size()
                  << "): median " << Percentile(large.duringMs, 0.5) << " ms, 95% "
                  << Percentile(large.duringMs, 0.95) << " ms, slowest " << slowest
                  << " ms; once idle: median " << Percentile(large.idleMs, 0.5) << " ms, 95% "
                  << Percentile(large.idleMs, 0.95) << " ms (goal: every one < "
                  << kGoalMilliseconds
                  << " ms): " << (slowest < kGoalMilliseconds ? "met" : "NOT met")
                  << "; the first, which waits for its name's first fetch, " << large.firstMs
                  << " ms\n";
    } catch (const std::exception& e) {
        std::cerr << "bench_aggregator_large_feeds: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
