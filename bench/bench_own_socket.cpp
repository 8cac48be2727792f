// The reader's cycle of its eight feeds (RetrieveAll, each feed parsed as the frame does)
// against one ombrel-aggregator process serving eight real-world feeds, reached through the
// account's own socket and over loopback TCP with the check of who listens there.
// Prints the ratio of the medians, socket / TCP, measured in this run (goal: at most 1.0x).

#include "AggregatorProcess.h"
#include "HttpClient.h"
#include "MedianBenchmarks.h"
#include "RSSRetrieverUnit.h"
#include "ReaderCycle.h"
#include "RealWorldUpstreams.h"
#include "ScratchFolder.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <iostream>
#include <map>
#include <memory>
#include <unistd.h>

namespace {

constexpr double kGoal = 1.0;

struct Setup {
    std::unique_ptr<RealWorldUpstreams> upstreams;
    std::unique_ptr<AggregatorProcess> aggregator;
};

Setup& TheSetup()
{
    static Setup setup;
    return setup;
}

// The reader's retriever, its own host being the service's TCP address.
class OwnRetriever : public TRSSRetriever {
public:
    OwnRetriever(const std::string& host, const std::string& socket)
    {
        HTTPClient->OwnHost = host;
        HTTPClient->OwnSocket = socket;
    }
};

void Cycle(benchmark::State& state, const std::string& socket)
{
    ScratchFolder folder("bench-own-socket");
    const std::string host = TheSetup().aggregator->Host();
    OwnRetriever retriever(host, socket);
    ReaderCycle cycle(host, retriever);
    std::size_t items = 0;
    for (auto _ : state)
        items += cycle.Run();
    if (items == 0)
        state.SkipWithError("the cycle listed nothing");
}

void BM_CycleSocket(benchmark::State& state)
{
    Cycle(state, TheSetup().aggregator->SocketPath());
}

void BM_CycleTcp(benchmark::State& state)
{
    Cycle(state, "");
}

BENCHMARK(BM_CycleSocket)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(30)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CycleTcp)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(30)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    if (::access(OMBREL_SHARED_FEEDS, R_OK) != 0) {
        std::cout << "bench_own_socket: skipped: needs the real-world feeds in "
                  << OMBREL_SHARED_FEEDS << "\n";
        return 0;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Setup& setup = TheSetup();
    setup.upstreams = std::make_unique<RealWorldUpstreams>(OMBREL_SHARED_FEEDS);
    setup.aggregator = std::make_unique<AggregatorProcess>(setup.upstreams->Sources(),
                                                           AggregatorProcess::Start::OwnSocket);
    if (!setup.aggregator->WaitForRefresh(30) ||
        ::access(setup.aggregator->SocketPath().c_str(), F_OK) != 0) {
        std::cerr << "bench_own_socket: the aggregator did not refresh or make its socket\n";
        return 1;
    }

    const std::map<std::string, double> medians = RunForMedians(argc, argv);
    const auto socket = medians.find("BM_CycleSocket");
    const auto tcp = medians.find("BM_CycleTcp");
    if (socket == medians.end() || tcp == medians.end()) {
        std::cout << "own socket ratio: not measured (both benchmarks must run)\n";
        return 0;
    }
    const double ratio = socket->second / tcp->second;
    std::cout << "reader's cycle of 8 feeds, through the account's socket / over loopback TCP "
                 "with the owner check (medians): "
              << ratio << "x (goal <= " << kGoal << "x): " << (ratio <= kGoal ? "met" : "NOT met")
              << "\n";
    return 0;
}
