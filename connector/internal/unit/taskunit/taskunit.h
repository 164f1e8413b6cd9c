// The task unit: the level of an agent unit that takes the registration's tenant tasks from
// the task manager's queue "zarn_velt_tenant_provisioning" and runs them through the tenant
// handlers, several at a time.
//
//   jobx::JobFactory tasks = taskunit::NewFactory(domain);  // the agent unit's middle layer
#pragma once

#include "connector/internal/jobx/job_factory.h"
#include "connector/internal/unit/taskunit/domain.h"

namespace taskunit {

// Building the factory does nothing else; running it obtains the queue servers from the
// listener and returns the job that serves them until its context ends.
jobx::JobFactory NewFactory(Domain domain);

}  // namespace taskunit
