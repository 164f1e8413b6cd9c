#include "pkg/tasker/join_middleware.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "pkg/clients/taskmanager/tmapi/records.h"
#include "pkg/context/cancelctx/cancelctx.h"
#include "pkg/context/joinctx/joinctx.h"
#include "pkg/logcore/context.h"

namespace tasker {
namespace {

// One running operation and the deliveries that wait for it.
struct SharedRun {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  OperationResult result;
  int waiting = 0;  // deliveries whose context is still alive
  cancelctx::Result own = cancelctx::New(core::Context::Background());
  std::unique_ptr<clocking::Timer> grace;
};

struct Registry {
  clocking::Clock* clock;
  clocking::Duration grace;
  std::mutex mu;
  std::map<int64_t, std::shared_ptr<SharedRun>> runs;  // by task id
};

// Why a delivery's context ended, as the reason that ends the operation's own.
core::Error EndOf(const core::Context& ctx) {
  if (core::Error cause = ctx.Cause()) return cause;
  return ctx.Err();
}

// Counts the delivery out once its context ends. The last one ends the operation, after the
// grace when it ended on a conflict. Returns true through `left_early` when others still wait.
core::Signal::Registration WatchDelivery(const std::shared_ptr<Registry>& reg,
                                         const std::shared_ptr<SharedRun>& run,
                                         const core::Context& ctx, bool* left_early) {
  return ctx.Done().OnFire([reg, run, ctx, left_early] {
    std::lock_guard lock(run->mu);
    if (run->done) return;
    const core::Error reason = EndOf(ctx);
    if (--run->waiting > 0) {
      *left_early = true;
    } else if (tmapi::IsTaskConflictError(reason) || tmapi::IsTaskConflictError(ctx.Err())) {
      run->grace = reg->clock->AfterFunc(reg->grace, [run, reason] {
        std::lock_guard lock(run->mu);
        if (run->waiting == 0 && !run->done) run->own.cancel_with_reason(reason);
      });
    } else {
      run->own.cancel_with_reason(reason);
    }
    run->cv.notify_all();
  });
}

}  // namespace

MidOperation JoinMiddleware(clocking::Clock* clock, clocking::Duration grace) {
  auto reg = std::make_shared<Registry>();
  reg->clock = clock != nullptr ? clock : clocking::Real();
  reg->grace = grace;
  return [reg](const core::Context& ctx, const tmapi::Task& task,
               const std::shared_ptr<ScalingActivityFactory>& activities,
               const Operation& next) -> OperationResult {
    const int64_t id = task.data.id_string.value;
    if (id == 0) return next(ctx, task, activities);
    std::shared_ptr<SharedRun> run;
    bool runs_it = false;
    std::unique_ptr<clocking::Timer> stopped;  // destroyed with no lock held
    {
      std::lock_guard lock(reg->mu);
      auto [it, added] = reg->runs.try_emplace(id);
      if (added) it->second = std::make_shared<SharedRun>();
      run = it->second;
      runs_it = added;
      std::lock_guard run_lock(run->mu);
      ++run->waiting;
      stopped = std::move(run->grace);  // a delivery is here: no grace runs out
    }
    stopped.reset();
    // Written by the watcher under run->mu, read under it.
    bool left_early = false;
    core::Signal::Registration watch = WatchDelivery(reg, run, ctx, &left_early);

    if (runs_it) {
      OperationResult out = next(joinctx::ValuesReplacing(run->own.ctx, ctx), task, activities);
      {
        std::lock_guard lock(reg->mu);
        reg->runs.erase(id);
      }
      {
        std::lock_guard lock(run->mu);
        run->done = true;
        run->result = out;
        stopped = std::move(run->grace);
        run->cv.notify_all();
      }
      stopped.reset();
      watch.Reset();
      run->own.cancel();
      return out;
    }

    logcore::FromContext(ctx).Info("task is already running in this process; joining it");
    std::unique_lock lock(run->mu);
    run->cv.wait(lock, [&] { return run->done || left_early; });
    OperationResult out = run->done ? run->result : OperationResult{nullptr, ctx.Err()};
    lock.unlock();
    watch.Reset();
    return out;
  };
}

}  // namespace tasker
