// The process metrics of the own process, read from /proc/self at each collection:
// process_cpu_seconds_total, process_open_fds, process_max_fds, process_virtual_memory_bytes,
// process_virtual_memory_max_bytes, process_resident_memory_bytes, process_start_time_seconds.
#pragma once

#include <string>

#include "pkg/scribe/collector.h"

namespace metricsunit {

class ProcessCollector final : public scribe::Collector, public scribe::Stringer {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
  std::vector<scribe::Desc> Describe() const override;
  std::string String() const override { return "process"; }
};

}  // namespace metricsunit
