// The root unit: the top job of the application. Its factory creates, once per process, what
// the rest of the connector shares (process metrics, the migrated database, the HTTP client
// metrics, the shared HTTP client builder, the event bus, the cluster hub logged in to the
// cluster) and runs the children over them as a stack: the control-API unit at the bottom,
// agent control on top.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connector/internal/jobx/job_factory.h"
#include "connector/internal/unit/agentctlunit/domain.h"
#include "connector/internal/unit/ctrlapiunit/domain.h"
#include "connector/internal/unitenv/env.h"

namespace rootunit {

// The user agent of every outbound client: "<name>/<version>+<build>".
std::string UserAgent(const exe::Info& info);

// The factory and its job share `env`. Setup failures end the start and name the step
// ("failed to set up database: failed to initialize database: ...", "failed to authenticate
// with zarn velt cluster: ..."); what was created before is closed again, the latest first.
// The unit's closer closes its children first, then what its setup created, the latest first.
jobx::JobFactory NewFactory(std::shared_ptr<const unitenv::Env> env);

// The children's factories, bottom first, over the records the root filled for them; each
// child owns its record.
using ChildrenFunc =
    std::function<std::vector<jobx::JobFactory>(ctrlapiunit::Domain, agentctlunit::Domain)>;

// NewFactory with other children (the tests see the records through it).
jobx::JobFactory newFactory(std::shared_ptr<const unitenv::Env> env, ChildrenFunc children);

}  // namespace rootunit
