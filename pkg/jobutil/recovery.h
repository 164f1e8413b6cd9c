// Panic recovery for jobs: a fault raised by a job becomes the error "panic: <value>" after
// the panic observers of the job's context were told.
#pragma once

#include <exception>
#include <functional>

#include "pkg/core/error.h"
#include "pkg/jobutil/job.h"

namespace jobutil {

// Turns a recovered fault into the job's error.
using PanicConverter = std::function<core::Error(const std::exception_ptr&)>;

// "panic: <value>", carrying the call stack of its creation.
core::Error PanicToError(const std::exception_ptr& fault);

// A middleware that recovers any fault of the job, notifies the context's panic observers
// and returns `converter`'s error instead of the job's result.
Middleware RecoveryMiddleware(PanicConverter converter);

// RecoveryMiddleware(PanicToError).
Middleware DefaultRecoveryMiddleware();

}  // namespace jobutil
