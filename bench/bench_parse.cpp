#include "RSSParserUnit.h"
#include "XmlReader.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// About 1 MB: 2,000 items of RSS 0.91 with the usual side elements.
class GeneratedFeed {
public:
    GeneratedFeed()
        : path_(fs::temp_directory_path() /
                ("ombrel-bench-parse-" + std::to_string(::getpid()) + ".xml"))
    {
        std::ofstream out(path_, std::ios::binary);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"0.91\">\n<channel>\n"
               "<title>Bench</title>\n<link>http://example.org/</link>\n"
               "<description>Generated</description>\n"
               "<image><title>Logo</title><url>http://example.org/logo.png</url>"
               "<link>http://example.org/</link></image>\n";
        for (int i = 0; i < 2000; ++i) {
            out << "<item>\n  <title>Headline number " << i
                << " about something &amp; more</title>\n"
                << "  <link>http://example.org/news/2024/" << i << ".html</link>\n"
                << "  <description><![CDATA[<p>Paragraph " << i
                << "</p>]]> Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do "
                   "eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim "
                   "veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex ea "
                   "commodo "
                   "consequat. 日本語のテキストも少し。</description>\n"
                << "  <pubDate>Mon, 01 Jan 2024 00:00:00 GMT</pubDate>\n"
                << "  <guid>http://example.org/news/2024/" << i << ".html</guid>\n</item>\n";
        }
        out << "</channel>\n</rss>\n";
    }
    ~GeneratedFeed() { fs::remove(path_); }

    std::string Path() const { return path_.string(); }

private:
    fs::path path_;
};

const GeneratedFeed& Feed()
{
    static const GeneratedFeed feed;
    return feed;
}

// Other work on a shared machine only ever adds time, so the fastest of several runs is the
// fairest figure for each side.
void Repeated(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Unit(benchmark::kMillisecond)
        ->Repetitions(7)
        ->ComputeStatistics("min", [](const std::vector<double>& times) {
            return *std::min_element(times.begin(), times.end());
        });
}

void BM_ParseFile(benchmark::State& state)
{
    TRSSParser parser;
    for (auto _ : state) {
        parser.ParseFile(Feed().Path());
        benchmark::DoNotOptimize(parser.ListedItems().Count());
    }
    if (parser.ListedItems().Count() != 2000)
        state.SkipWithError("the feed did not give 2,000 headlines");
}
BENCHMARK(BM_ParseFile)->Apply(Repeated);

void BM_BareXercesDomParse(benchmark::State& state)
{
    XmlPlatform platform;
    xercesc::XercesDOMParser parser;
    for (auto _ : state) {
        parser.parse(Feed().Path().c_str());
        benchmark::DoNotOptimize(parser.getDocument());
        parser.resetDocumentPool();
    }
}
BENCHMARK(BM_BareXercesDomParse)->Apply(Repeated);

// Keeps each benchmark's fastest CPU time per iteration to print the ratio of this run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min" &&
                !run.error_occurred)
                seconds[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
    }

    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::printf("feed: %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(Feed().Path())));
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto ours = reporter.seconds.find("BM_ParseFile");
    const auto bare = reporter.seconds.find("BM_BareXercesDomParse");
    if (ours != reporter.seconds.end() && bare != reporter.seconds.end() && bare->second > 0)
        std::printf("ParseFile / bare Xerces DOM parse: %.2fx (goal: at most 1.30x)\n",
                    ours->second / bare->second);
    return 0;
}
