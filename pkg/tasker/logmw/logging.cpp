#include "pkg/tasker/logmw/logging.h"

#include <nlohmann/json.hpp>

#include "pkg/logcore/context.h"
#include "pkg/tasker/result.h"

namespace logmw {
namespace {

// The result as the task manager will receive it; "null" for none.
std::string ResultText(const tasker::Result& result) {
  if (!result) return "null";
  return result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

tasker::MidOperation NewLogging(logcore::Logger fallback, clocking::Clock* clock) {
  if (clock == nullptr) clock = clocking::Real();
  return [fallback = std::move(fallback), clock](
             const core::Context& ctx, const tmapi::Task& task,
             const std::shared_ptr<tasker::ScalingActivityFactory>& activities,
             const tasker::Operation& next) {
    logcore::Logger log = ctx.Value(logcore::kLoggerKey) ? logcore::FromContext(ctx) : fallback;
    log = log.With({logcore::Str("tenant-id", task.data.tenant.id)});
    const core::TimePoint start = clock->Now();
    log.Info("start operation");
    tasker::OperationResult out = next(logcore::WithLogger(ctx, log), task, activities);
    log = log.With({logcore::Dur("duration", clock->Now() - start)});
    if (out.err && tasker::IsTaskCanceledError(out.err)) {
      log.Warn("operation canceled", {logcore::NamedErr("reason", out.err)});
    } else if (out.err) {
      log.Error("operation failed", {logcore::Err(out.err)});
    } else {
      log.Info("operation succeeded", {logcore::Str("result", ResultText(out.result))});
    }
    return out;
  };
}

}  // namespace logmw
