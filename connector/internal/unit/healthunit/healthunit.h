// The health server: GET "/readiness" answers 200 with an empty body whenever the process
// serves, whatever the state of the database, the cluster or any unit. Other methods and paths
// get the router's default answers. The listener is bound by the factory, before any job starts.
#pragma once

#include "connector/internal/jobx/job_factory.h"
#include "connector/internal/unitenv/env.h"

namespace healthunit {

// Errors: "health: failed to listen on <address>: <reason>"; the job's serving failure
// "health: failed to run http server: <cause>".
jobx::JobFactory NewFactory(const unitenv::Env& env);

}  // namespace healthunit
