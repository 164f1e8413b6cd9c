// Paired runs of a measured benchmark and its baseline. The two are registered in turn, A B A B
// ..., so that a change in the machine's load falls on both alike, and the run ends with the
// ratio of each pair (measured / baseline), its median, minimum and maximum. Absolute figures of
// a shared machine drift; the pair-by-pair ratio is what a goal is judged by.
//
// Use: a main() that calls benchpair::Main with the pairs and a function that registers one
// round (one run of each benchmark of the pairs); the run's exit code is that of Main.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchpair {

// What a pair compares: the real time one iteration takes, the CPU time it takes (the process's
// whole CPU time when the benchmark is registered with MeasureProcessCPUTime: on a loaded
// machine the wall time holds the waits for a processor, the CPU time does not), or a rate the
// benchmark reports (SetItemsProcessed: "items_per_second", SetBytesProcessed:
// "bytes_per_second"), or a counter of the benchmark's own named by the pair (a latency
// percentile, say).
enum class Figure {
  kTimePerIteration,
  kCPUTimePerIteration,
  kItemsPerSecond,
  kBytesPerSecond,
  kCounter
};

struct Pair {
  // A constructor rather than an aggregate: the pairs that compare no counter leave it out.
  Pair(std::string measured_name, std::string baseline_name,
       Figure compared = Figure::kTimePerIteration, std::string target_text = "",
       std::string counter_name = "")
      : measured(std::move(measured_name)),
        baseline(std::move(baseline_name)),
        figure(compared),
        target(std::move(target_text)),
        counter(std::move(counter_name)) {}

  std::string measured;  // the benchmark's name as registered
  std::string baseline;
  Figure figure = Figure::kTimePerIteration;
  std::string target;   // printed after the ratio, e.g. "<= 1.10"; empty: none
  std::string counter;  // the counter compared by Figure::kCounter
};

// Prints as the console reporter does and keeps every run's figures, by benchmark, in order.
class Collector final : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that a saved run reads as plain text.
  Collector() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      Sample s;
      s.seconds = r.real_accumulated_time / static_cast<double>(r.iterations);
      s.cpu_seconds = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) {
        s.items = it->second.value;
      }
      if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end()) {
        s.bytes = it->second.value;
      }
      for (const auto& [name, counter] : r.counters) s.counters[name] = counter.value;
      samples_[r.run_name.function_name].push_back(s);
    }
  }

  // The ratio of measured to baseline for each round in which both ran, in order.
  std::vector<double> Ratios(const Pair& p) const {
    std::vector<double> out;
    auto m = samples_.find(p.measured);
    auto b = samples_.find(p.baseline);
    if (m == samples_.end() || b == samples_.end()) return out;
    for (size_t i = 0; i < m->second.size() && i < b->second.size(); ++i) {
      const double num = Value(m->second[i], p);
      const double den = Value(b->second[i], p);
      if (den > 0) out.push_back(num / den);
    }
    return out;
  }

 private:
  struct Sample {
    double seconds = 0;
    double cpu_seconds = 0;
    double items = 0;
    double bytes = 0;
    std::map<std::string, double> counters;
  };
  static double Value(const Sample& s, const Pair& p) {
    switch (p.figure) {
      case Figure::kCounter: {
        auto it = s.counters.find(p.counter);
        return it == s.counters.end() ? 0 : it->second;
      }
      case Figure::kCPUTimePerIteration:
        return s.cpu_seconds;
      case Figure::kItemsPerSecond:
        return s.items;
      case Figure::kBytesPerSecond:
        return s.bytes;
      default:
        return s.seconds;
    }
  }
  std::map<std::string, std::vector<Sample>> samples_;
};

inline const char* FigureName(Figure f) {
  switch (f) {
    case Figure::kCPUTimePerIteration:
      return "CPU time per operation";
    case Figure::kItemsPerSecond:
      return "items per second";
    case Figure::kBytesPerSecond:
      return "bytes per second";
    default:
      return "time per operation";
  }
}

// Registers `rounds` rounds with `register_round` (--rounds=N on the command line overrides
// it), runs them (or what --benchmark_filter keeps), prints each pair's ratios and returns the
// process's exit code.
inline int Main(int argc, char** argv, int rounds, const std::vector<Pair>& pairs,
                const std::function<void()>& register_round) {
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i > 0 && arg.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(arg.c_str() + 9));
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (int i = 0; i < rounds; ++i) register_round();
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const Pair& p : pairs) {
    std::vector<double> r = reporter.Ratios(p);
    if (r.empty()) continue;
    std::vector<double> sorted = r;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%s / %s, %s, median of %zu pairs: %.3f (min %.3f, max %.3f)%s%s\n",
                p.measured.c_str(), p.baseline.c_str(),
                p.figure == Figure::kCounter ? p.counter.c_str() : FigureName(p.figure),
                sorted.size(), sorted[sorted.size() / 2], sorted.front(), sorted.back(),
                p.target.empty() ? "" : "; target ", p.target.c_str());
  }
  return 0;
}

}  // namespace benchpair
