#include "connector/internal/taskx/cleanup_middleware.h"

#include "pkg/context/cleanupctx/cleanupctx.h"

namespace taskx {

tasker::MidOperation CleanupMiddleware(clocking::Duration grace, clocking::Clock* clock) {
  return [grace, clock](const core::Context& ctx, const tmapi::Task& task,
                        const std::shared_ptr<tasker::ScalingActivityFactory>& activities,
                        const tasker::Operation& next) {
    cleanupctx::Result cleanup = cleanupctx::New(ctx, grace, clock);
    // Released also when a fault escapes next: the recovery layer sits below this one.
    struct Release {
      core::CancelFunc fn;
      ~Release() { fn(); }
    } release{cleanup.cancel};
    return next(cleanup.ctx, task, activities);
  };
}

}  // namespace taskx
