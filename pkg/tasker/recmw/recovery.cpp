/*
 * Wraps the next operation so that an exception escaping it is logged with its stack, passed to
 * the context's panic observers, and turned into that one task's error of the given domain with
 * code "UnhandledPanic".
 */
#include "pkg/tasker/recmw/recovery.h"

#include "pkg/context/recoveryctx/recoveryctx.h"
#include "pkg/logcore/context.h"
#include "pkg/recovery/recovery.h"
#include "pkg/tasker/result.h"

namespace recmw {

tasker::MidOperation NewRecovery(errorm::Domain domain) {
  return [domain = std::move(domain)](
             const core::Context& ctx, const tmapi::Task& task,
             const std::shared_ptr<tasker::ScalingActivityFactory>& activities,
             const tasker::Operation& next) -> tasker::OperationResult {
    std::exception_ptr fault;
    try {
      return next(ctx, task, activities);
    } catch (...) {
      fault = std::current_exception();
    }
    // The fault is handled after the catch block ends, so logging and notifying run outside the
    // exception handler.
    const std::string stack = recovery::StackOf(fault);
    recovery::LogPanic(logcore::FromContext(ctx), fault, stack);
    recoveryctx::Notify(ctx, {fault, stack});
    auto rec = std::make_shared<errorm::Error>();
    rec->domain = domain;
    rec->code = kUnhandledPanic;
    rec->message = recovery::Text(fault);
    rec->WithStack(0);
    // No result; the error is the record alone, with no cause.
    return {nullptr, tasker::NewResultError(rec, {})};
  };
}

}  // namespace recmw
