// The usage job of an agent unit: one usage run at once, then one run an interval after the
// previous run ended (usage_collection_interval; 20 minutes when not positive), until its
// context ends. A failed run is logged and the next one comes one interval later; runs never
// overlap.
//
//   jobx::JobFactory usage = usageunit::NewFactory(domain);  // the agent unit's third job
#pragma once

#include <memory>

#include "connector/internal/jobx/job_factory.h"
#include "connector/internal/unit/usageunit/domain.h"

namespace usageunit {

// One run; the job calls it, a test may replace it.
using RunFunc = std::function<core::Error(const core::Context&, const Domain&)>;

// The factory creates nothing: its job assembles every run anew from `domain`, which it
// keeps for as long as the job runs.
jobx::JobFactory NewFactory(Domain domain);
jobx::JobFactory NewFactory(Domain domain, RunFunc run);

}  // namespace usageunit
