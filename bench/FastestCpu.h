#pragma once

// Keeps the fastest CPU time per benchmark (name plus arguments) while printing the
// usual console table, and runs benchmarks with their repetitions interleaved so that
// side-by-side ratios share the machine's load.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

class FastestCpuReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0)
                continue;
            const double seconds = run.cpu_accumulated_time / double(run.iterations);
            const std::string name =
                run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
            auto [it, inserted] = best.emplace(name, seconds);
            if (!inserted)
                it->second = std::min(it->second, seconds);
            const double wall = run.real_accumulated_time / double(run.iterations);
            auto [w, fresh] = bestWall.emplace(name, wall);
            if (!fresh)
                w->second = std::min(w->second, wall);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Fastest CPU time in milliseconds, NaN when the benchmark did not run.
    double ms(const std::string& name) const
    {
        const auto it = best.find(name);
        return it == best.end() ? std::numeric_limits<double>::quiet_NaN() : it->second * 1e3;
    }

    // Fastest wall time in milliseconds, NaN when the benchmark did not run.
    double wallMs(const std::string& name) const
    {
        const auto it = bestWall.find(name);
        return it == bestWall.end() ? std::numeric_limits<double>::quiet_NaN() : it->second * 1e3;
    }

    std::map<std::string, double> best;
    std::map<std::string, double> bestWall;
};

// Returns false on unrecognised arguments.
inline bool runInterleaved(int argc, char** argv, FastestCpuReporter& reporter)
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
