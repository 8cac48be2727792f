// ombrel-aggregator over 200 loopback upstreams of 50 headlines each, every one answering
// after 200 ms. Measures, from the process's start, the time until every upstream is refreshed,
// against 200 bare concurrent libcurl GETs of the same URLs (goal: under 2 s in all); then the
// service's resident memory, against the same program serving its sample feeds (goal: under
// 40 MiB). Then the same refresh with a filter on every name and the separator on, against it
// with neither (goal: at most 1.1x, medians of a few starts).

#include "AggregatorProcess.h"
#include "LoopbackServer.h"
#include "Median.h"
#include "RSSSourcesUnit.h"

#include <algorithm>
#include <chrono>
#include <curl/curl.h>
#include <iostream>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUpstreams = 200;
constexpr int kItems = 50;
constexpr auto kDelay = std::chrono::milliseconds(200);
constexpr double kGoalSeconds = 2.0;
constexpr double kGoalMiB = 40.0;
constexpr double kGoalFiltered = 1.1;
constexpr int kFilteredRuns = 5;

std::string Feed(int upstream)
{
    std::string feed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\">"
                       "<channel><title>上流 " +
                       std::to_string(upstream) + "</title><link>http://u.example/</link>";
    for (int i = 0; i < kItems; ++i) {
        const std::string link =
            "http://u.example/" + std::to_string(upstream) + "/news/" + std::to_string(i);
        feed += "<item><title>第" + std::to_string(i) +
                "報: 新しいブラウザの正式版が公開、表示速度を大幅に改善</title><link>" + link +
                "</link><description>&lt;p&gt;開発チームは本日、新しい版を公開した。描画エンジンを"
                "刷新し、ページの表示にかかる時間を従来の半分に短縮したという。&lt;/p&gt;"
                "</description><pubDate>Wed, 16 Dec 2026 " +
                std::to_string(10 + i % 10) + ":" + std::to_string(10 + i) +
                ":00 GMT</pubDate></item>";
    }
    return feed + "</channel></rss>\n";
}

std::size_t Discard(char*, std::size_t, std::size_t count, void*)
{
    return count;
}

// All URLs at once over one multi handle; seconds until the last is in.
double BareConcurrentGets(const std::vector<std::string>& urls)
{
    const auto start = Clock::now();
    CURLM* multi = curl_multi_init();
    std::vector<CURL*> easies;
    for (const std::string& url : urls) {
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
        curl_multi_add_handle(multi, easy);
        easies.push_back(easy);
    }
    int running = 1;
    while (running > 0) {
        curl_multi_perform(multi, &running);
        if (running > 0)
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    for (CURL* easy : easies) {
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
    }
    curl_multi_cleanup(multi);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds from the start of a service with settings until every upstream is refreshed and
// every name has answered; negative when the refresh did not end.
double RefreshSeconds(const std::map<std::string, std::vector<std::string>>& sources,
                      const std::string& settings)
{
    const auto start = Clock::now();
    AggregatorProcess aggregator(sources, AggregatorProcess::Start::Bound, 50, settings);
    if (!aggregator.WaitForRefresh(60))
        return -1;
    for (const char* name : BuiltInFeedNames())
        HttpGet("http://" + aggregator.Host() + "/rss/rdf.cgi?" + name);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<std::unique_ptr<LoopbackServer>> upstreams;
    std::vector<std::string> urls;
    for (int i = 0; i < kUpstreams; ++i) {
        upstreams.push_back(std::make_unique<LoopbackServer>([feed = Feed(i)](const std::string&) {
            std::this_thread::sleep_for(kDelay);
            return LoopbackServer::Respond(200, "OK", feed);
        }));
        urls.push_back(upstreams.back()->Url("/feed.rss"));
    }
    std::map<std::string, std::vector<std::string>> sources;
    for (int i = 0; i < kUpstreams; ++i)
        sources[BuiltInFeedNames()[static_cast<std::size_t>(i) % 8]].push_back(urls[i]);

    const double bare = BareConcurrentGets(urls);
    const auto start = Clock::now();
    AggregatorProcess aggregator(sources);
    const double answering = std::chrono::duration<double>(Clock::now() - start).count();
    if (!aggregator.WaitForRefresh(60)) {
        std::cerr << "bench_aggregator_refresh: the refresh did not end within 60 s\n";
        return 1;
    }
    const double refreshed = std::chrono::duration<double>(Clock::now() - start).count();
    for (const char* name : BuiltInFeedNames())
        HttpGet("http://" + aggregator.Host() + "/rss/rdf.cgi?" + name);
    const long resident = aggregator.ResidentKiB();

    AggregatorProcess samples({});
    HttpGet("http://" + samples.Host() + "/rss/rdf.cgi?InternetWatch");
    const long sampleResident = samples.ResidentKiB();

    std::cout << "answering " << answering << " s after start; refresh of " << kUpstreams
              << " upstreams answering after " << kDelay.count() << " ms: " << refreshed
              << " s from start, " << refreshed / bare << "x of " << bare
              << " s for bare concurrent GETs (goal < " << kGoalSeconds
              << " s): " << (refreshed < kGoalSeconds ? "met" : "NOT met") << "\n";
    const double mib = resident / 1024.0;
    std::cout << "resident memory with " << kUpstreams << " upstreams x " << kItems
              << " items: " << mib << " MiB, " << static_cast<double>(resident) / sampleResident
              << "x of " << sampleResident / 1024.0 << " MiB serving the samples (goal < "
              << kGoalMiB << " MiB): " << (mib < kGoalMiB ? "met" : "NOT met") << "\n";

    // Every headline is looked at: each holds "ブラウザ", and a few are hidden.
    std::string filtered = "mark_seen = true\n";
    for (const char* name : BuiltInFeedNames())
        filtered += "filters." + std::string(name) +
                    " = { hide = [\"ＰＲ\", \"広告\", \"第7報\"], only = [\"ﾌﾞﾗｳｻﾞ\", \"Linux\"] }\n";
    std::vector<double> withFilters, without;
    for (int run = 0; run < kFilteredRuns; ++run) {
        withFilters.push_back(RefreshSeconds(sources, filtered));
        without.push_back(RefreshSeconds(sources, "mark_seen = false\n"));
        if (withFilters.back() < 0 || without.back() < 0) {
            std::cerr << "bench_aggregator_refresh: a refresh did not end within 60 s\n";
            return 1;
        }
    }
    const double ratio = Median(withFilters) / Median(without);
    std::cout << "refresh with a filter on every name and the separator on: " << Median(withFilters)
              << " s, " << ratio << "x of " << Median(without)
              << " s without them (medians of " << kFilteredRuns << "; goal <= " << kGoalFiltered
              << "x): " << (ratio <= kGoalFiltered ? "met" : "NOT met") << "\n";
    return 0;
}
