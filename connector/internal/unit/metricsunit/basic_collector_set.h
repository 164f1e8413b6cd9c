// The collectors the root unit registers for the whole process: "process" (the own process's
// CPU, memory and descriptors) and "info", the two build gauges under the metrics namespace:
//   <ns>_info{version="1.44.0-924",build_date="..."} 1   (help "instance info")
//   <ns>_health{version="1.44.0-924"} 1                  (help "health status")
// where the version is the build's version and build number, the first word of what
// `tethermill version` prints after "version".
// There is no language runtime collector in this implementation.
#pragma once

#include <memory>
#include <string>

#include "connector/internal/exe/info.h"
#include "pkg/scribe/composite_collector.h"

namespace metricsunit {

std::shared_ptr<scribe::CompositeCollector> NewBasicCollectorSet(const std::string& ns,
                                                                 const exe::Info& info);

}  // namespace metricsunit
