// The retrieval of the eight built-in feeds from a loopback server: TRSSSources::RetrieveAll
// over TRSSRetriever and our HTTP client, against eight bare libcurl GETs of the same URLs.
// Prints the ratio of the two medians, measured in this run (goal: at most 1.15x).

#include "LoopbackServer.h"
#include "MedianBenchmarks.h"
#include "RSSRetrieverUnit.h"
#include "RSSSourcesUnit.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstring>
#include <curl/curl.h>
#include <iostream>
#include <map>
#include <unistd.h>
#include <vector>

namespace {

constexpr double kGoal = 1.15;

// An RSS 1.0 feed of about 50 KB: 80 items with Japanese titles and descriptions.
std::string MakeFeed()
{
    std::string feed =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
        "xmlns=\"http://purl.org/rss/1.0/\">\n"
        "<channel rdf:about=\"http://headlines.example/\"><title>ヘッドライン</title>"
        "<link>http://headlines.example/</link><description>今日のニュース"
        "</description></channel>\n";
    for (int i = 0; feed.size() < 50 * 1024; ++i) {
        const std::string link = "http://headlines.example/news/2026/12/16/" + std::to_string(i);
        feed += "<item rdf:about=\"" + link + "\">\n<title>第" + std::to_string(i) +
                "報: 新しいブラウザの正式版が公開、表示速度を大幅に改善</title>\n<link>" + link +
                "</link>\n<description>開発チームは本日、新しい版を公開した。描画エンジンを"
                "刷新し、ページの表示にかかる時間を従来の半分に短縮したという。対応する"
                "OSも拡大した。</description>\n</item>\n";
    }
    return feed + "</rdf:RDF>\n";
}

const std::string& Feed()
{
    static const std::string feed = MakeFeed();
    return feed;
}

std::string Host(const LoopbackServer& server)
{
    return "127.0.0.1:" + std::to_string(server.Port());
}

void BM_RetrieveAll(benchmark::State& state)
{
    LoopbackServer server(
        [](const std::string&) { return LoopbackServer::Respond(200, "OK", Feed()); });
    TRSSRetriever retriever;
    TRSSSources sources;
    AddBuiltInSources(sources.RSSSourceList(), Host(server));
    sources.Retriever = &retriever;
    std::int64_t bytes = 0;
    sources.OnRSSDataRetrieved = [&](TRSSSources&, Stream& stream) { bytes += stream.Size(); };

    for (auto _ : state)
        sources.RetrieveAll();

    if (bytes != state.iterations() * 8 * static_cast<std::int64_t>(Feed().size()))
        state.SkipWithError("wrong number of bytes retrieved");
    state.SetBytesProcessed(bytes);
}

std::size_t Append(char* data, std::size_t, std::size_t count, void* body)
{
    static_cast<std::string*>(body)->append(data, count);
    return count;
}

void BM_BareCurl(benchmark::State& state)
{
    LoopbackServer server(
        [](const std::string&) { return LoopbackServer::Respond(200, "OK", Feed()); });
    TRSSSources sources; // only for the same eight URLs
    AddBuiltInSources(sources.RSSSourceList(), Host(server));
    std::vector<std::string> urls;
    for (int i = 0; i < sources.RSSSourceList().Count(); ++i)
        urls.push_back(sources.RSSSourceList().Items(i).URL);

    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (const std::string& url : urls) {
            std::string body;
            CURL* easy = curl_easy_init();
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Append);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
            if (curl_easy_perform(easy) != CURLE_OK)
                state.SkipWithError("curl_easy_perform failed");
            curl_easy_cleanup(easy);
            bytes += static_cast<std::int64_t>(body.size());
            benchmark::DoNotOptimize(body.data());
        }
    }

    if (bytes != state.iterations() * 8 * static_cast<std::int64_t>(Feed().size()))
        state.SkipWithError("wrong number of bytes retrieved");
    state.SetBytesProcessed(bytes);
}

// Fixed iterations: the loopback server keeps one finished thread per connection until it
// is destroyed, once per repetition. Many short repetitions, randomly interleaved (see main),
// so that both sides see the same load on a busy machine.
BENCHMARK(BM_RetrieveAll)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(25)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BareCurl)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(25)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::map<std::string, double> medians = RunForMedians(argc, argv);

    const auto ours = medians.find("BM_RetrieveAll");
    const auto bare = medians.find("BM_BareCurl");
    if (ours == medians.end() || bare == medians.end()) {
        std::cout << "retrieval ratio: not measured (both benchmarks must run)\n";
        return 0;
    }
    const double ratio = ours->second / bare->second;
    std::cout << "retrieval of 8 feeds of " << Feed().size() / 1024
              << " KB, RetrieveAll / bare libcurl (medians): " << ratio << "x (goal <= " << kGoal
              << "x): " << (ratio <= kGoal ? "met" : "NOT met") << "\n";
    return 0;
}
