// The reader's cycle of its eight feeds (RetrieveAll, each feed parsed as the frame does)
// against ombrel-aggregator serving eight real-world feeds from loopback upstreams, and against
// the very documents it serves laid out as static replies of the same HTTP server library, in a
// process of its own.
// Prints the ratio of the medians, measured in this run (goal: at most 1.2x). The service marks
// where new headlines end, as by default; against the same service with that off (goal: at most
// 1.05x). Beside the cycle's time, the CPU time the serving process spends on a cycle, which
// other work on a busy machine moves far less.

#include "AggregatorProcess.h"
#include "FeedService.h"
#include "HttpServer.h"
#include "MedianBenchmarks.h"
#include "RSSParserUnit.h"
#include "RSSRetrieverUnit.h"
#include "ReaderCycle.h"
#include "RealWorldUpstreams.h"
#include "ScratchFolder.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstring>
#include <curl/curl.h>
#include <iostream>
#include <map>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr double kGoal = 1.2;
constexpr double kGoalSeparator = 1.05;

// Fixed documents by name, nothing else.
class StaticDocuments : public FeedService {
public:
    explicit StaticDocuments(const std::map<std::string, std::string>& documents)
    {
        for (const auto& [name, document] : documents)
            documents_.emplace(name, std::make_shared<const std::string>(document));
    }
    Document Feed(const std::string& name, const std::string&) const override
    {
        const auto found = documents_.find(name);
        return found == documents_.end() ? nullptr : found->second;
    }
    std::string StatusPage(const std::string&) const override { return {}; }
    std::optional<std::string> Page(const std::string&, const std::string&) const override
    {
        return std::nullopt;
    }

private:
    std::map<std::string, Document> documents_;
};

struct Setup {
    std::unique_ptr<RealWorldUpstreams> upstreams;
    std::unique_ptr<AggregatorProcess> aggregator;
    std::unique_ptr<AggregatorProcess> unmarked; // mark_seen = false
    pid_t statics = -1; // a process of its own, as the aggregator is
    std::uint16_t staticsPort = 0;
    std::size_t items = 0;
};

Setup& TheSetup()
{
    static Setup setup;
    return setup;
}

void Cycle(benchmark::State& state, const std::string& host, pid_t server)
{
    ScratchFolder folder("bench-aggregator-cycle");
    TRSSRetriever retriever;
    ReaderCycle cycle(host, retriever);
    std::size_t items = 0;
    const double serverBefore = CpuSecondsOf(server);
    for (auto _ : state)
        items += cycle.Run();
    state.counters["server_ms"] = benchmark::Counter(1000 * (CpuSecondsOf(server) - serverBefore),
                                                     benchmark::Counter::kAvgIterations);
    if (items != state.iterations() * TheSetup().items)
        state.SkipWithError("the cycle did not list every headline");
}

void BM_CycleAggregator(benchmark::State& state)
{
    Cycle(state, TheSetup().aggregator->Host(), TheSetup().aggregator->Pid());
}

void BM_CycleUnmarked(benchmark::State& state)
{
    Cycle(state, TheSetup().unmarked->Host(), TheSetup().unmarked->Pid());
}

void BM_CycleStatic(benchmark::State& state)
{
    Cycle(state, "127.0.0.1:" + std::to_string(TheSetup().staticsPort), TheSetup().statics);
}

BENCHMARK(BM_CycleAggregator)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(30)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CycleUnmarked)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(30)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CycleStatic)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(30)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    if (::access(OMBREL_SHARED_FEEDS, R_OK) != 0) {
        std::cout << "bench_aggregator_cycle: skipped: needs the real-world feeds in "
                  << OMBREL_SHARED_FEEDS << "\n";
        return 0;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Setup& setup = TheSetup();
    setup.upstreams = std::make_unique<RealWorldUpstreams>(OMBREL_SHARED_FEEDS);
    const auto& sources = setup.upstreams->Sources();
    setup.aggregator = std::make_unique<AggregatorProcess>(sources);
    setup.unmarked = std::make_unique<AggregatorProcess>(
        sources, AggregatorProcess::Start::Bound, 50, "mark_seen = false\n");
    if (!setup.aggregator->WaitForRefresh(30) || !setup.unmarked->WaitForRefresh(30)) {
        std::cerr << "bench_aggregator_cycle: the aggregator did not refresh\n";
        return 1;
    }
    // The same documents, as static replies.
    std::map<std::string, std::string> served;
    for (const char* name : BuiltInFeedNames()) {
        served[name] = HttpGet("http://" + setup.aggregator->Host() + "/rss/rdf.cgi?" + name);
    }
    {
        ScratchFolder folder("bench-aggregator-count");
        TRSSParser parser;
        for (const auto& [target, document] : served) {
            MemoryStream stream;
            stream.Write(document.data(), document.size());
            parser.ParseStream(&stream);
            setup.items += static_cast<std::size_t>(parser.ListedItems().Count());
        }
    }
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return 1;
    setup.statics = ::fork();
    if (setup.statics == 0) {
        const StaticDocuments documents(served);
        const HttpServer server(documents, "127.0.0.1", 0);
        const std::uint16_t port = server.Port();
        if (::write(pipeFds[1], &port, sizeof port) != sizeof port)
            ::_exit(1);
        ::pause(); // until the benchmark ends it
        ::_exit(0);
    }
    if (::read(pipeFds[0], &setup.staticsPort, sizeof setup.staticsPort) !=
        sizeof setup.staticsPort)
        return 1;

    const std::map<std::string, double> medians = RunForMedians(argc, argv);

    ::kill(setup.statics, SIGTERM);
    ::waitpid(setup.statics, nullptr, 0);

    const auto ours = medians.find("BM_CycleAggregator");
    const auto bare = medians.find("BM_CycleStatic");
    if (ours == medians.end() || bare == medians.end()) {
        std::cout << "aggregator cycle ratio: not measured (both benchmarks must run)\n";
        return 0;
    }
    const double ratio = ours->second / bare->second;
    std::cout << "reader's cycle of 8 feeds (" << setup.items
              << " headlines), aggregator / static documents (medians): " << ratio
              << "x (goal <= " << kGoal << "x): " << (ratio <= kGoal ? "met" : "NOT met") << "\n";
    if (const auto unmarked = medians.find("BM_CycleUnmarked"); unmarked != medians.end()) {
        const double marked = ours->second / unmarked->second;
        std::cout << "reader's cycle, separator on / off (medians): " << marked << "x (goal <= "
                  << kGoalSeparator << "x): " << (marked <= kGoalSeparator ? "met" : "NOT met")
                  << "\n";
        const double on = medians.at("BM_CycleAggregator/server_ms");
        const double off = medians.at("BM_CycleUnmarked/server_ms");
        std::cout << "service's CPU time per cycle, separator on / off (medians): " << on
                  << " ms / " << off << " ms = " << on / off << "x\n";
    }
    return 0;
}
