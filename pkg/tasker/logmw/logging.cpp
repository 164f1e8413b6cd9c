#include "pkg/tasker/logmw/logging.h"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/logcore/context.h"
#include "pkg/tasker/result.h"

namespace logmw {
namespace {

// The result as the task manager will receive it; "null" for none.
std::string ResultText(const tasker::Result& result) {
  if (!result) return "null";
  return result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The failures of tasks given up for a passing cause with the same text, in a row.
class RepeatedFailures {
 public:
  // How many times in a row `err` has now failed a task given up while its context lives; 0
  // for any other outcome, which ends the row.
  int64_t Count(const core::Context& ctx, const core::Error& err) {
    std::lock_guard lock(mu_);
    if (!err || ctx.Err() || !core::Is(err, tasker::kTaskCompletedAbandoned)) {
      count_ = 0;
      last_.clear();
      return 0;
    }
    std::string text = err.text();
    if (count_ > 0 && text == last_) return ++count_;
    last_ = std::move(text);
    return count_ = 1;
  }

 private:
  std::mutex mu_;
  std::string last_;
  int64_t count_ = 0;
};

}  // namespace

tasker::MidOperation NewLogging(logcore::Logger fallback, clocking::Clock* clock) {
  if (clock == nullptr) clock = clocking::Real();
  auto repeated = std::make_shared<RepeatedFailures>();
  return [fallback = std::move(fallback), clock, repeated](
             const core::Context& ctx, const tmapi::Task& task,
             const std::shared_ptr<tasker::ScalingActivityFactory>& activities,
             const tasker::Operation& next) {
    logcore::Logger log = ctx.Value(logcore::kLoggerKey) ? logcore::FromContext(ctx) : fallback;
    log = log.With({logcore::Str("tenant-id", task.data.tenant.id)});
    const core::TimePoint start = clock->Now();
    log.Info("start operation");
    tasker::OperationResult out = next(logcore::WithLogger(ctx, log), task, activities);
    log = log.With({logcore::Dur("duration", clock->Now() - start)});
    const int64_t repeats = repeated->Count(ctx, out.err);
    if (out.err && tasker::IsTaskCanceledError(out.err)) {
      log.Warn("operation canceled", {logcore::NamedErr("reason", out.err)});
    } else if (out.err && repeats > 1) {
      log.Debug("operation failed", {logcore::Err(out.err), logcore::Int("count", repeats)});
    } else if (out.err) {
      log.Error("operation failed", {logcore::Err(out.err)});
    } else {
      log.Info("operation succeeded", {logcore::Str("result", ResultText(out.result))});
    }
    return out;
  };
}

}  // namespace logmw
