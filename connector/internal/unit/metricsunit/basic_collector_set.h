// The collectors the root unit registers for the whole process: "process" (the own process's
// CPU, memory and descriptors) and "info", the two build gauges under the metrics namespace:
//   <ns>_info{version="<text>",build_date="..."} 1   (help "instance info")
//   <ns>_health{version="<text>"} 1                  (help "health status")
// where <text> is what `tethermill version` prints after "version" (exe::VersionText), e.g.
// "1.44.0-924 release/1.44 <commit> 2026-07-16T10:31:27Z".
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
