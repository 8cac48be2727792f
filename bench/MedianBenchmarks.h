#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

// Runs the benchmarks of the command line, randomly interleaved unless it says otherwise (so
// that a busy moment of the machine falls on both sides), and returns each benchmark's median
// real time by name, and the median of each of its counters as "<name>/<counter>".
inline std::map<std::string, double> RunForMedians(int argc, char** argv)
{
    class MedianReporter : public benchmark::ConsoleReporter {
    public:
        MedianReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular)
        {
        }

        void ReportRuns(const std::vector<Run>& runs) override
        {
            for (const Run& run : runs) {
                if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
                    !run.error_occurred) {
                    medians[run.run_name.function_name] = run.GetAdjustedRealTime();
                    for (const auto& [counter, value] : run.counters)
                        medians[run.run_name.function_name + "/" + counter] = value;
                }
            }
            ConsoleReporter::ReportRuns(runs);
        }

        std::map<std::string, double> medians;
    };

    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (std::none_of(args.begin(), args.end(), [](const char* arg) {
            return std::strncmp(arg, "--benchmark_enable_random_interleaving", 38) == 0;
        }))
        args.push_back(interleave);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.medians;
}
