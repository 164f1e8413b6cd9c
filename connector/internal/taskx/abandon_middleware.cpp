#include "connector/internal/taskx/abandon_middleware.h"

#include "connector/internal/database/errors.h"
#include "pkg/syncx/thread.h"
#include "pkg/tasker/result.h"
#include "pkg/trap/trap.h"

namespace taskx {
namespace {

bool EndedByContext(const core::Context& ctx, const core::Error& err) {
  const core::Error ended = ctx.Err();
  if (!ended) return false;
  return core::Is(err, ended) || core::Is(ctx.Cause(), trap::kShutdownRequested);
}

}  // namespace

tasker::OperationResult AbandonMiddleware(
    const core::Context& ctx, const tmapi::Task& task,
    const std::shared_ptr<tasker::ScalingActivityFactory>& activities,
    const tasker::Operation& next) {
  tasker::OperationResult out = next(ctx, task, activities);
  if (!out.err || tasker::IsTaskCanceledError(out.err)) return out;
  // A database that cannot be reached, or a thread the process could not start (at its thread
  // limit), is a failure of the moment, not of the task: it is left to be delivered again, as
  // one cut short by a shutdown.
  if (!EndedByContext(ctx, out.err) && !database::IsUnreachable(out.err) &&
      !core::Is(out.err, syncx::kThreadUnavailable)) {
    return out;
  }
  out.err = tasker::WrapWith(tasker::kTaskCompletedAbandoned, out.err);
  return out;
}

}  // namespace taskx
