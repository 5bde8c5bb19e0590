#pragma once

// Keeps every repetition's CPU and wall time per benchmark (name plus arguments) while
// printing the usual console table, for summaries of medians, and runs benchmarks with
// their repetitions interleaved so that side-by-side ratios share the machine's load.
// A median, not the fastest run: the fastest is the one a user is least likely to see.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

class MedianTimesReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0)
                continue;
            const std::string name =
                run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
            cpu[name].push_back(run.cpu_accumulated_time / double(run.iterations));
            wall[name].push_back(run.real_accumulated_time / double(run.iterations));
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Median CPU time in milliseconds over the repetitions, NaN when the benchmark did not run.
    double ms(const std::string& name) const { return medianMs(cpu, name); }

    // Median wall time in milliseconds over the repetitions, NaN when the benchmark did not run.
    double wallMs(const std::string& name) const { return medianMs(wall, name); }

private:
    static double medianMs(const std::map<std::string, std::vector<double>>& samples, const std::string& name)
    {
        const auto it = samples.find(name);
        if (it == samples.end() || it->second.empty())
            return std::numeric_limits<double>::quiet_NaN();
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        const size_t mid = v.size() / 2;
        return (v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2) * 1e3;
    }

    std::map<std::string, std::vector<double>> cpu;
    std::map<std::string, std::vector<double>> wall;
};

// Returns false on unrecognised arguments.
inline bool runInterleaved(int argc, char** argv, MedianTimesReporter& reporter)
{
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}
