/*
 * Runs the periodic memory-statistics logger. Run takes a sample from the injected sampler, then
 * sleeps one interval on the injected clock, and logs a debug summary after each completed wait.
 * Stats keeps the sample count, sum and maximum and formats them in MiB. When the sleep ends with
 * an error, Run logs a final summary and, unless the end was a cancellation, returns that end.
 */
#include "connector/internal/logstats/logstats.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "connector/internal/logx/drop_count.h"
#include "pkg/logcore/context.h"

namespace logstats {

namespace {

constexpr std::chrono::seconds kInterval(60);
// 1048576 bytes is 1024 × 1024, one MiB.
constexpr double kMiB = 1048576.0;

struct Stats {
  std::int64_t samples = 0;
  double sum = 0;
  double max = 0;

  void Add(double v) {
    sum += v;
    max = std::max(max, v);
    ++samples;
  }
  // The summary fields, then the dropped log records when there are any.
  std::vector<logcore::Field> Fields(const core::Context& ctx) const {
    // With no samples the average is 0. For example, two samples summing to 3 MiB give "1.5".
    double avg = samples > 0 ? sum / static_cast<double>(samples) : 0;
    std::vector<logcore::Field> out = {
        logcore::Str("avg-memory-mb", fmt::format("{:.1f}", avg / kMiB)),
        logcore::Str("max-memory-mb", fmt::format("{:.1f}", max / kMiB)),
        logcore::Int("samples", samples)};
    if (const std::uint64_t dropped = logx::DroppedRecords(ctx); dropped > 0) {
      out.push_back(logcore::Int("dropped-log-records", static_cast<std::int64_t>(dropped)));
    }
    return out;
  }
};

}  // namespace

logcore::Field ExeInfoField(const exe::Info& info) {
  return logcore::Obj(
      "exe-info",
      {logcore::Str("name", info.name), logcore::Str("version", exe::VersionText(info)),
       logcore::Str("build", info.build_number), logcore::Str("date", info.build_date)});
}

// The first two fields of statm are the total and resident sizes in pages. The resident count
// times the page size gives bytes, e.g. 2500 pages × 4096 = 10240000 bytes, logged as "9.8".
double ProcessMemoryBytes() {
  std::ifstream in("/proc/self/statm");
  long total = 0, resident = 0;
  // An unreadable file yields 0, which still counts as a sample and lowers the average.
  if (!(in >> total >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

core::Error Run(const core::Context& ctx, logcore::Field exe_info, clocking::Clock& clock,
                const MemorySampler& sample) {
  logcore::Logger log = logcore::FromContext(ctx).With({std::move(exe_info)});
  const clocking::Time start = clock.Now();
  log.Info("started");
  Stats stats;
  core::Error end;
  for (;;) {
    // Sampling comes before each sleep, so a run that ends during its first wait still has one
    // sample.
    stats.Add(sample());
    if (core::Error err = clock.Sleep(ctx, kInterval)) {
      // A deadline stays a deadline; any other end is the standard cancellation, also below a
      // context that reports its cancel reason as its error (cancelctx).
      end = core::Is(err, core::kDeadlineExceeded) ? core::kDeadlineExceeded : core::kCanceled;
      break;
    }
    log.Debug("stats", stats.Fields(ctx));
  }
  std::vector<logcore::Field> fields = {logcore::Dur("execution-duration", clock.Now() - start)};
  for (auto& f : stats.Fields(ctx)) fields.push_back(std::move(f));
  // A cancellation returns no error and logs "stopped"; a deadline logs "failed" and returns
  // kDeadlineExceeded.
  if (!end || core::Is(end, core::kCanceled)) {
    log.Info("stopped", std::move(fields));
    return {};
  }
  fields.push_back(logcore::Err(end));
  log.Error("failed", std::move(fields));
  return end;
}

}  // namespace logstats
