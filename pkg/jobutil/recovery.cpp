/*
 * Wraps a job so that any value it throws is caught, handed with its stack to the context's panic
 * observers and then turned into the job's error by a converter; the default converter writes
 * "panic: " followed by the value's text.
 */
#include "pkg/jobutil/recovery.h"

#include <utility>

#include "pkg/context/recoveryctx/recoveryctx.h"
#include "pkg/errorx/errorx.h"
#include "pkg/recovery/recovery.h"

namespace jobutil {

core::Error PanicToError(const std::exception_ptr& fault) {
  return errorx::Errorf("panic: {}", recovery::Text(fault));
}

Middleware RecoveryMiddleware(PanicConverter converter) {
  return [converter = std::move(converter)](Job job) -> Job {
    return [converter, job = std::move(job)](const core::Context& ctx) -> core::Error {
      try {
        return job(ctx);
      } catch (...) {
        std::exception_ptr fault = std::current_exception();
        recoveryctx::Notify(ctx, recoveryctx::PanicInfo{fault, recovery::StackOf(fault)});
        return converter(fault);
      }
    };
  };
}

Middleware DefaultRecoveryMiddleware() { return RecoveryMiddleware(PanicToError); }

}  // namespace jobutil
