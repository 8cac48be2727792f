// A cold start as the desktop makes it: ombrel-aggregator with no cache, handed its listening
// socket as its socket unit hands it over, and the reader's first Start reaching it. Eight names
// with three upstreams each, every upstream answering after 1 s. Measures the time from Start to
// the last row listed (the reader's cycle, in the real frame) against a bare GET of one such
// upstream (goal: at most 1.5 times as long).

#include "AggregatorProcess.h"
#include "LoopbackServer.h"
#include "Median.h"
#include "RSSSourcesUnit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUpstreamsPerName = 3;
constexpr int kItems = 5;
constexpr auto kDelay = std::chrono::seconds(1);
constexpr double kGoal = 1.5;
constexpr int kRuns = 5;

std::string Feed(const std::string& path)
{
    std::string feed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\">"
                       "<channel><title>" +
                       path + "</title><link>http://u.example/</link>";
    for (int i = 0; i < kItems; ++i)
        feed += "<item><title>" + path + " の見出し " + std::to_string(i) +
                "</title><link>http://u.example" + path + "/" + std::to_string(i) +
                "</link></item>";
    return feed + "</channel></rss>\n";
}

// One Start in the real frame against host: the rows listed and the seconds of the cycle.
std::pair<int, double> ReaderCycle(const std::string& host)
{
    const std::string command = std::string(OMBREL_HOSTILE) + " --host " + host + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> reader(::popen(command.c_str(), "r"), &::pclose);
    if (!reader)
        return {0, 0};
    int rows = 0;
    double seconds = 0;
    if (std::fscanf(reader.get(), "%d rows\t%lf", &rows, &seconds) != 2)
        return {0, 0};
    return {rows, seconds};
}

} // namespace

int main()
{
    LoopbackServer upstreams([](const std::string& request) {
        std::this_thread::sleep_for(kDelay);
        return LoopbackServer::Respond(200, "OK", Feed(LoopbackServer::TargetOf(request)));
    });
    std::map<std::string, std::vector<std::string>> sources;
    for (const char* name : BuiltInFeedNames())
        for (int k = 0; k < kUpstreamsPerName; ++k)
            sources[name].push_back(
                upstreams.Url("/" + std::string(name) + "/" + std::to_string(k)));
    const int expected = static_cast<int>(sources.size()) * kUpstreamsPerName * kItems;

    std::vector<double> bare, cycles;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = Clock::now();
        if (HttpGet(sources.begin()->second.front()).empty()) {
            std::cerr << "bench_cold_start: the upstream did not answer\n";
            return 1;
        }
        bare.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    for (int run = 0; run < kRuns; ++run) {
        AggregatorProcess service(sources, AggregatorProcess::Start::Activated);
        const auto [rows, seconds] = ReaderCycle(service.Host());
        if (rows != expected) {
            std::cerr << "bench_cold_start: the reader listed " << rows << " rows of " << expected
                      << "\n";
            return 1;
        }
        cycles.push_back(seconds);
        std::printf("  run %d: %.3f s\n", run + 1, seconds);
    }
    const double slowest = Median(bare), cycle = Median(cycles);
    std::printf("cold start, socket-activated, %d names x %d upstreams answering after %.1f s "
                "(median of %d)\n",
                static_cast<int>(sources.size()), kUpstreamsPerName,
                std::chrono::duration<double>(kDelay).count(), kRuns);
    std::printf("  Start to the last row listed  %.3f s\n", cycle);
    std::printf("  bare GET of one upstream      %.3f s\n", slowest);
    std::printf("  ratio %.2f (goal <= %.1f): %s\n", cycle / slowest, kGoal,
                cycle / slowest <= kGoal ? "met" : "MISSED");
    return 0;
}
