#include "connector/internal/logstats/logstats.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "connector/internal/logx/context.h"

namespace logstats {

namespace {

constexpr std::chrono::seconds kInterval(60);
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
  std::vector<logx::Field> Fields() const {
    double avg = samples > 0 ? sum / static_cast<double>(samples) : 0;
    return {logx::Str("avg-memory-mb", fmt::format("{:.1f}", avg / kMiB)),
            logx::Str("max-memory-mb", fmt::format("{:.1f}", max / kMiB)),
            logx::Int("samples", samples)};
  }
};

}  // namespace

logx::Field ExeInfoField(const exe::Info& info) {
  return logx::Obj("exe-info",
                   {logx::Str("name", info.name), logx::Str("version", info.version),
                    logx::Str("build", info.build_number), logx::Str("date", info.build_date)});
}

double ProcessMemoryBytes() {
  std::ifstream in("/proc/self/statm");
  long total = 0, resident = 0;
  if (!(in >> total >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

core::Error Run(const core::Context& ctx, logx::Field exe_info, clocking::Clock& clock,
                const MemorySampler& sample) {
  logx::Logger log = logx::FromContext(ctx).With({std::move(exe_info)});
  const clocking::Time start = clock.Now();
  log.Info("started");
  Stats stats;
  core::Error end;
  for (;;) {
    stats.Add(sample());
    if (core::Error err = clock.Sleep(ctx, kInterval)) {
      // The context's own error: a deadline stays a deadline, any cancellation (whatever its
      // cause) is the standard cancellation.
      end = core::Is(err, core::kDeadlineExceeded) ? core::kDeadlineExceeded : core::kCanceled;
      break;
    }
    log.Debug("stats", stats.Fields());
  }
  std::vector<logx::Field> fields = {logx::Dur("execution-duration", clock.Now() - start)};
  for (auto& f : stats.Fields()) fields.push_back(std::move(f));
  if (!end || core::Is(end, core::kCanceled)) {
    log.Info("stopped", std::move(fields));
    return {};
  }
  fields.push_back(logx::Err(end));
  log.Error("failed", std::move(fields));
  return end;
}

}  // namespace logstats
