// ombrel-aggregator refreshing one good feed of about 6.8 MB beside two hostile upstreams of
// 15 MB each (one long comment, one long attribute value), against the same good feed alone:
// the time from the process's start until the good feed is read, medians of alternated runs
// (goal: at most 1.5x).

#include "AggregatorProcess.h"
#include "LoopbackServer.h"
#include "Median.h"

#include <chrono>
#include <curl/curl.h>
#include <iostream>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The ratio is Median(beside) over Median(alone): for example, 1.2 s beside against 0.9 s alone is
// 1.33x, which is met.
constexpr double kGoalRatio = 1.5;
// With an odd count, Median takes the true middle run; with 9 runs, that is index 4 of the sorted
// times.
constexpr int kRuns = 9;
// Each hostile body carries 15,000,000 'x' bytes between its opening and closing marks.
constexpr std::size_t kHostileBytes = 15 * 1000 * 1000;

std::string GoodFeed()
{
    std::string paragraph;
    while (paragraph.size() < 5000)
        paragraph += "開発チームは本日、新しい版を公開した。描画エンジンを刷新し、ページの表示に"
                     "かかる時間を従来の半分に短縮したという。 ";
    std::string feed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\">"
                       "<channel><title>良い上流</title><link>http://u.example/</link>";
    // Items are appended until the document reaches 6,800,000 bytes, so the last item takes it
    // somewhat past that size. The minute in pubDate cycles from 10 to 59.
    for (int i = 0; feed.size() < 6800 * 1000; ++i)
        feed += "<item><title>第" + std::to_string(i) + "報</title><link>http://u.example/" +
                std::to_string(i) + "</link><description>" + paragraph +
                "</description><pubDate>Wed, 16 Dec 2026 10:" + std::to_string(10 + i % 50) +
                ":00 GMT</pubDate></item>";
    return feed + "</channel></rss>\n";
}

std::string Hostile(const std::string& opening, const std::string& closing)
{
    // The filler sits inside the channel as a single comment or a single attribute value,
    // depending on opening and closing.
    return "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel>" + opening +
           std::string(kHostileBytes, 'x') + closing + "</channel></rss>\n";
}

// Seconds from the start of a service over the upstreams until the good one reads well.
double SecondsToGood(const std::string& goodUrl, const std::vector<std::string>& others)
{
    // The good URL comes first in the name's list, and the hostile ones follow it.
    std::vector<std::string> urls{goodUrl};
    urls.insert(urls.end(), others.begin(), others.end());
    // The clock starts before the process is launched, so the measured time includes the service's
    // own startup.
    const auto start = Clock::now();
    AggregatorProcess aggregator({{"InternetWatch", urls}});
    const auto deadline = start + std::chrono::seconds(300);
    // A state of ok counts only if it lies between the good upstream's entry and the next "url"
    // object. When the good entry is the last object, next is npos and any later ok counts.
    const std::string entry = "{\"url\":\"" + goodUrl + "\"";
    while (Clock::now() < deadline) {
        const std::string status = HttpGet("http://" + aggregator.Host() + "/status.json");
        const std::size_t at = status.find(entry);
        const std::size_t next = status.find("{\"url\"", at + 1);
        const std::size_t ok = status.find("\"state\":\"ok\"", at);
        if (at != std::string::npos && ok != std::string::npos && ok < next)
            return std::chrono::duration<double>(Clock::now() - start).count();
        // The status page is polled every 5 ms until the 300 s deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("the good feed was not read within 300 s");
}

} // namespace

int main()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    try {
        // Each body gets its own loopback server, and its handler ignores the request, so every
        // path returns the same body.
        const auto serve = [](std::string body) {
            return std::make_unique<LoopbackServer>([body = std::move(body)](const std::string&) {
                return LoopbackServer::Respond(200, "OK", body);
            });
        };
        const auto good = serve(GoodFeed());
        const auto comment = serve(Hostile("<!--", "-->"));
        const auto attribute = serve(Hostile("<x a=\"", "\"/>"));
        std::vector<double> alone, beside;
        // Each run measures alone and then beside, so both series meet similar machine conditions.
        for (int run = 0; run < kRuns; ++run) {
            alone.push_back(SecondsToGood(good->Url("/good.rss"), {}));
            beside.push_back(SecondsToGood(good->Url("/good.rss"), {comment->Url("/comment.rss"),
                                                                    attribute->Url("/attr.rss")}));
        }
        // The ratio is taken between the two medians, not as a median of per-run ratios.
        const double ratio = Median(beside) / Median(alone);
        std::cout << "good 6.8 MB feed read " << Median(beside)
                  << " s from start beside two 15 MB hostile documents, " << ratio << "x of "
                  << Median(alone) << " s alone (medians of " << kRuns
                  << " runs; goal <= " << kGoalRatio
                  << "x): " << (ratio <= kGoalRatio ? "met" : "NOT met") << "\n";
    } catch (const std::exception& e) {
        std::cerr << "bench_aggregator_hostile_upstreams: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
