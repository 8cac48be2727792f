// ombrel-aggregator with the largest filter it takes (200 hide and 200 only words of 100
// characters, close to the headlines' own words) on a name whose upstream lists 100,000 items,
// against the same service without a filter: how long requests for another name and for the
// status page take while the large upstream is fetched, read and filtered (goal: every one under
// 100 ms), and the CPU time the refresh takes.

#include "AggregatorProcess.h"
#include "LoopbackServer.h"
#include "Median.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <curl/curl.h>
#include <iostream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kItems = 100000;
constexpr std::size_t kWords = 200;
constexpr std::size_t kWordCharacters = 100;
constexpr double kGoalMilliseconds = 100.0;

std::string Feed()
{
    std::string feed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\">"
                       "<channel><title>上流</title><link>http://u.example/</link>";
    for (int i = 0; i < kItems; ++i)
        feed += "<item><title>第" + std::to_string(i) +
                "報 新版公開</title><link>http://u.example/" + std::to_string(i) +
                "</link><description>描画エンジンを刷新</description></item>";
    return feed + "</channel></rss>\n";
}

// kWords words of kWordCharacters that begin as the headlines' text does, so that reading it
// takes the most steps, and never match whole; with one, the first is in every headline.
std::string Words(const std::string& start, bool withOne)
{
    std::string list;
    for (std::size_t k = 0; k < kWords; ++k) {
        std::string word = start + std::to_string(k);
        std::size_t characters = 3 + std::to_string(k).size(); // start is 3 characters
        if (withOne && k == 0)
            word = "新版";
        else
            for (; characters < kWordCharacters; ++characters)
                word += "刷";
        list += (k ? ", \"" : "\"") + word + "\"";
    }
    return "[" + list + "]";
}

struct Run {
    double refreshSeconds = 0;
    double cpuSeconds = 0;
    std::vector<double> otherMs;  // another name's feed
    std::vector<double> statusMs; // the status page
};

double AskMs(const std::string& url)
{
    const auto asked = Clock::now();
    if (HttpGet(url).empty())
        throw std::runtime_error("no answer from " + url);
    return std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
}

Run Measure(const std::string& large, const std::string& small, bool filtered)
{
    const std::string settings =
        filtered ? "filters = { InternetWatch = { hide = " + Words("描画エ", false) +
                       ", only = " + Words("新版公", true) + " } }\n"
                 : std::string();
    AggregatorProcess aggregator({{"InternetWatch", {large}}, {"Biztech", {small}}},
                                 AggregatorProcess::Start::Bound, 50, settings);
    const std::string base = "http://" + aggregator.Host() + "/";
    // The first request waits, by design, for its name's first fetch: the service is ready then.
    AskMs(base + "rss/rdf.cgi?Biztech");
    Run run;
    const auto start = Clock::now();
    std::atomic<bool> refreshed{false};
    std::thread asker([&] {
        while (!refreshed) {
            run.otherMs.push_back(AskMs(base + "rss/rdf.cgi?Biztech"));
            run.statusMs.push_back(AskMs(base));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const bool done = aggregator.WaitForRefresh(600);
    run.refreshSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpuSeconds = CpuSecondsOf(aggregator.Pid());
    refreshed = true;
    asker.join();
    if (!done)
        throw std::runtime_error("the refresh did not end within 600 s");
    if (filtered &&
        HttpGet(base + "rss/rdf.cgi?InternetWatch").find("新版公開") == std::string::npos)
        throw std::runtime_error("the filter kept nothing");
    return run;
}

void Report(const char* what, const std::vector<double>& filtered, const std::vector<double>& bare)
{
    const double slowest = Percentile(filtered, 1.0);
    std::cout << what << " (" << filtered.size() << " requests): median "
              << Percentile(filtered, 0.5) << " ms, 95% " << Percentile(filtered, 0.95)
              << " ms, slowest " << slowest << " ms; without the filter (" << bare.size()
              << "): median " << Percentile(bare, 0.5) << " ms, slowest " << Percentile(bare, 1.0)
              << " ms; slowest " << slowest / std::max(Percentile(bare, 1.0), 0.001)
              << "x (goal: every one < " << kGoalMilliseconds
              << " ms): " << (slowest < kGoalMilliseconds ? "met" : "NOT met") << "\n";
}

} // namespace

int main()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    try {
        LoopbackServer large([feed = Feed()](const std::string&) {
            return LoopbackServer::Respond(200, "OK", feed);
        });
        LoopbackServer small([](const std::string&) {
            return LoopbackServer::Respond(
                200, "OK",
                "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>t</title><item>"
                "<title>other news</title><link>http://s.example/1</link></item></channel>"
                "</rss>\n");
        });
        const Run bare = Measure(large.Url("/feed.rss"), small.Url("/feed.rss"), false);
        const Run filtered = Measure(large.Url("/feed.rss"), small.Url("/feed.rss"), true);
        std::cout << kItems << " items upstream; a filter of " << kWords << " hide and " << kWords
                  << " only words of " << kWordCharacters << " characters: refresh "
                  << filtered.refreshSeconds << " s, " << filtered.cpuSeconds
                  << " CPU s; without it " << bare.refreshSeconds << " s, " << bare.cpuSeconds
                  << " CPU s (" << filtered.cpuSeconds / std::max(bare.cpuSeconds, 0.001) << "x)\n";
        Report("another name's feed during the refresh", filtered.otherMs, bare.otherMs);
        Report("the status page during the refresh", filtered.statusMs, bare.statusMs);
    } catch (const std::exception& e) {
        std::cerr << "bench_aggregator_filter: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
