// The task unit: the level of an agent unit that takes the registration's tenant tasks from
// the task manager's queue "zarn_velt_tenant_provisioning" and runs them through the tenant
// handlers, at most kMaxTasksAtOnce at a time.
//
//   jobx::JobFactory tasks = taskunit::NewFactory(domain);  // the agent unit's middle layer
#pragma once

#include <cstdint>

#include "connector/internal/jobx/job_factory.h"
#include "connector/internal/unit/taskunit/domain.h"

namespace taskunit {

// The tasks of a registration that run at once. With as many running, its queue asks the task
// manager for no more: the others wait there, unpolled. Each running provisioning costs
// threads (its task, heartbeats, progress, the appliance's upload), so an unbounded number of
// tasks would end at the process's thread limit.
inline constexpr int64_t kMaxTasksAtOnce = 4;

// Building the factory does nothing else; running it obtains the queue servers from the
// listener and returns the job that serves them until its context ends.
jobx::JobFactory NewFactory(Domain domain);

}  // namespace taskunit
