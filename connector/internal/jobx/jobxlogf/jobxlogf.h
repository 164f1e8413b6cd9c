// A factory middleware that logs failed creations and failed jobs.
#pragma once

#include "connector/internal/jobx/job_factory.h"

namespace jobxlogf {

// A failed creation is logged at level warn as "create failed" with the field "reason"; a job
// that ends with an error other than a cancellation is logged at level error as "failed" with
// the field "error". Both use the logger of the context at hand; errors are passed on.
jobx::FactoryMiddleware Log();

}  // namespace jobxlogf
