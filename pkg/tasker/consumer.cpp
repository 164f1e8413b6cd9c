#include "pkg/tasker/consumer.h"

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "pkg/clocking/deadline.h"
#include "pkg/context/cancelctx/cancelctx.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/context/recoveryctx/recoveryctx.h"
#include "pkg/errorx/errorx.h"
#include "pkg/http/httpc/mwauth/mwauth.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/jitter/jitter.h"
#include "pkg/logcore/context.h"
#include "pkg/recovery/recovery.h"
#include "pkg/syncx/thread.h"
#include "pkg/tasker/heartbeat.h"
#include "pkg/tasker/pacing.h"
#include "pkg/tasker/result.h"

namespace tasker {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;

namespace {

constexpr Duration kHeartbeatDurationThreshold = 5s;

struct TaskRun {
  logcore::Logger log;
  token::ImpersonateFunc impersonate;
  std::shared_ptr<const tmapi::TaskLink> link;
  clocking::Clock* clock;
  Duration h;
};

logcore::Field DurField(std::string key, const std::optional<Object>& o) {
  return logcore::Dur(std::move(key), o ? o->value : Duration::zero());
}

// Beats until the heartbeat context ends, the task manager answers with a conflict, or beats
// have failed for H; in the last two cases the operation is cancelled with "heartbeats failed".
void DoHeartbeat(const TaskRun& run, const core::Context& hb_ctx,
                 const cancelctx::CancelWithReasonFunc& cancel_op) {
  const Duration period = HeartbeatPeriod(run.h);
  const Duration call_timeout = CallTimeLimit(run.h);
  Bucket durations;
  Bucket failures;
  core::TimePoint last_ok = run.clock->Now();
  core::Error end;
  bool canceled = false;
  for (int64_t n = 0;; ++n) {
    if (n > 0 && n % 3 == 0) {
      run.log.Info("heartbeat stats",
                   {DurField("min", durations.min), DurField("max", durations.max),
                    logcore::Dur("mean", durations.mean), logcore::Int("count", n),
                    logcore::Int("errors", failures.count)});
    }
    const logcore::Logger log = run.log.With({logcore::Int("counter", n)});
    log.Debug("heartbeat");
    const core::TimePoint start = run.clock->Now();
    bool must_cancel = false;
    core::WithCancelResult call = clocking::WithTimeout(hb_ctx, call_timeout, run.clock);
    core::Error err = run.impersonate(call.ctx, [&](const core::Context& c) -> core::Error {
      auto r = run.link->Heartbeat(c);
      if (!r.ok()) return r.error();
      must_cancel = *r;
      return {};
    });
    call.cancel();
    const Duration took = run.clock->Now() - start;
    if (took > kHeartbeatDurationThreshold) {
      log.Warn(
          "heartbeat duration threshold exceeded",
          {logcore::Dur("duration", took), logcore::Dur("threshold", kHeartbeatDurationThreshold)});
    }
    durations.Add({took, err});
    if (err) failures.Add({Duration::zero(), err});

    if (!err) {
      last_ok = run.clock->Now();
      if (must_cancel) {
        cancel_op(errorx::WithStack(kTaskCancellationRequested));
      } else {
        log.Debug("heartbeat completed");
      }
    } else if (hb_ctx.Err()) {
      canceled = true;
      break;
    } else if (tmapi::IsTaskConflictError(err)) {
      end = err;
      break;
    } else {
      log.Warn("heartbeat failed", {logcore::Err(err)});
    }

    Duration wait = period;
    bool tolerance_ends = false;
    if (err) {
      const Duration left = (last_ok + run.h) - run.clock->Now();
      if (left <= Duration::zero()) {
        end = err;
        break;
      }
      if (left <= wait) {
        wait = left;
        tolerance_ends = true;
      }
    }
    if (run.clock->Sleep(hb_ctx, wait)) {
      canceled = true;
      break;
    }
    if (tolerance_ends) {
      end = err;
      break;
    }
  }
  if (canceled) {
    run.log.Info("heartbeat canceled");
    return;
  }
  run.log.Error("heartbeat failed", {logcore::Err(end)});
  cancel_op(WrapWith(kHeartbeatsFailed, end));
}

bool CompleteTask(const TaskRun& run, const core::Context& ctx, const OperationResult& op) {
  const ExecutionOutcome outcome = ExecutionResult(op.err);
  std::string payload = "null";
  if (op.result) {
    try {
      payload = op.result->dump();
    } catch (const std::exception&) {
      run.log.Error(
          "failed to marshal operation result",
          {logcore::Str("result", op.result->dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace))});
      return false;
    }
  }
  tmapi::ExecutionResult result;
  result.code = outcome.code;
  if (outcome.error) result.error = outcome.error->ToV1();
  result.payload = payload;

  std::mt19937_64& rng = jitter::ThreadEngine();
  const core::TimePoint first = run.clock->Now();
  Duration b = 1s;
  core::Error err;
  // An earlier attempt whose answer never came (no answer, a time-out, a gateway's or the
  // service's failure) may have completed the task: a conflict after it is that completion.
  bool maybe_done = false;
  for (int64_t n = 0;; ++n) {
    run.log.Info("complete task",
                 {logcore::Str("result", payload), logcore::Str("result-code", outcome.code),
                  logcore::Int("counter", n)});
    core::WithCancelResult call = clocking::WithTimeout(ctx, CallTimeLimit(run.h), run.clock);
    err = run.impersonate(call.ctx,
                          [&](const core::Context& c) { return run.link->Complete(c, result); });
    call.cancel();
    if (!err) {
      run.log.Info("task completed");
      return true;
    }
    if (maybe_done && tmapi::IsTaskConflictError(err) && !ctx.Err()) {
      run.log.Info("task completed",
                   {logcore::Str("by", "an earlier attempt whose answer was lost")});
      return true;
    }
    if (ctx.Err() || tmapi::IsTaskConflictError(err)) break;
    const int status = httperr::StatusOf(err);
    maybe_done = maybe_done || status == 0 || status == 408 || status >= 500;
    run.log.Warn("failed to complete task", {logcore::Err(err)});
    const Duration left = run.h - (run.clock->Now() - first);
    if (left <= Duration::zero()) break;
    std::uniform_int_distribution<int64_t> pick(0, b.count() - 1);
    const Duration delay = std::min<Duration>(Duration(pick(rng)), left);
    b = std::min<Duration>(b * 2, 30s);
    if (core::Error e = run.clock->Sleep(ctx, delay)) break;
    if (run.clock->Now() - first >= run.h) break;
  }
  if (ctx.Err() && (core::Is(err, ctx.Err()) || core::Is(err, core::kCanceled))) {
    run.log.Info("task completion canceled");
  } else {
    run.log.Error("failed to complete task", {logcore::Err(err)});
  }
  return false;
}

// The operation, with a fault it raises turned into its error.
OperationResult RunOperation(const Operation& op, const core::Context& ctx, const tmapi::Task& task,
                             const std::shared_ptr<ScalingActivityFactory>& saf,
                             const logcore::Logger& log) {
  try {
    return op(ctx, task, saf);
  } catch (...) {
    std::exception_ptr p = std::current_exception();
    const std::string stack = recovery::StackOf(p);
    recovery::LogPanic(log, p, stack);
    recoveryctx::Notify(ctx, {p, stack});
    return {nullptr, core::New("panic: " + recovery::Text(p))};
  }
}

// True when the task is abandoned while the daemon runs on: given up for a cause that passes
// (the database out of reach, a thread refused, the task manager out of reach for the
// heartbeats). The task manager hands it out again at once, so the queue server's pacing holds
// its requests back for a while. A shutdown's abandoned tasks are nothing to wait for.
bool GivenUpForAPassingCause(const core::Context& ctx, const core::Error& err) {
  return !ctx.Err() && ExecutionResult(err).code == kResultAbandoned;
}

bool Consume(const token::ScopingGetter& getter, const Operation& op, clocking::Clock* clock,
             const errorm::Domain& domain, const core::Context& in, const tmapi::Task& task) {
  const logcore::Logger log = logcore::FromContext(in).With(
      {logcore::Str("queue", task.data.queue), logcore::Str("task-type", task.data.type),
       logcore::Str("task-id", task.data.id_string.String())});
  const core::Context ctx = logcore::WithLogger(in, log);
  if (!task.self) {
    log.Error("task without a readable id is left to the task manager",
              {logcore::Err(task.decode_error)});
    return false;
  }
  core::Error refusal = task.decode_error;
  token::ImpersonateFunc impersonate;
  if (task.data.tenant.id.empty()) {
    // No tenant scope to run it in: it is refused, and its calls carry the token of the
    // registration that was handed the task.
    if (!refusal) refusal = core::New("task names no tenant");
    impersonate = [](const core::Context& c,
                     const std::function<core::Error(const core::Context&)>& call) {
      return call(c);
    };
  } else {
    impersonate = mwauth::NewImpersonator(getter(token::TenantScope(task.data.tenant.id)));
  }
  TaskRun run{log, std::move(impersonate), task.self, clock, HeartbeatInterval(task.data)};

  // The task's own cleanup time: after a shutdown the operation may still undo its work for
  // its cleanup grace, and the task manager must hear from the task meanwhile (else it gives
  // the task out again while the undo runs) and then get its completion.
  cleanupctx::Result task_cleanup = cleanupctx::New(ctx, kShutdownGrace + run.h, clock);
  struct ReleaseCleanup {
    core::CancelFunc fn;
    ~ReleaseCleanup() { fn(); }
  } release_cleanup{task_cleanup.cancel};
  const core::Context tcleanup = cleanupctx::Get(task_cleanup.ctx);

  // The heartbeat worker is started before the task is claimed: a process that cannot start
  // it (at its thread limit) leaves the task unclaimed, to be handed out again, and goes on
  // with its other tasks.
  core::WithCancelResult hb = core::WithCancel(tcleanup);
  cancelctx::Result opctx = cancelctx::New(ctx);
  std::promise<bool> go;
  auto heartbeat = syncx::StartThread([&run, &hb, &opctx, beat = go.get_future().share()] {
    if (beat.get()) DoHeartbeat(run, hb.ctx, opctx.cancel_with_reason);
  });
  if (!heartbeat.ok()) {
    log.Error("failed to start heartbeat worker; the task is left to be handed out again",
              {logcore::Err(heartbeat.error())});
    if (Pacing* pacing = PacingOf(ctx)) pacing->GaveUp(log, heartbeat.error());
    return false;
  }
  // Ends the heartbeat worker, whether it beat or not; once only.
  bool beating = false;
  auto stop_heartbeat = [&, stopped = false]() mutable {
    if (stopped) return;
    stopped = true;
    if (!beating) go.set_value(false);
    hb.cancel();
    heartbeat->join();
  };

  log.Info("start task");
  core::WithCancelResult start = clocking::WithTimeout(ctx, CallTimeLimit(run.h), clock);
  core::Error started =
      run.impersonate(start.ctx, [&](const core::Context& c) { return task.self->Start(c); });
  start.cancel();
  if (started) {
    log.Warn("failed to start task", {logcore::Err(started)});
    stop_heartbeat();
    return false;
  }
  log.Info("task started");
  const core::Context cleanup = cleanupctx::Get(ctx);

  if (refusal) {
    stop_heartbeat();
    log.Error("task is refused", {logcore::Err(refusal)});
    const errorm::Domain& d = domain.str().empty() ? errorm::Domain("General") : domain;
    return CompleteTask(run, cleanup, {nullptr, d.Wrap(kInvalidTaskRecord, refusal)});
  }

  if (task.data.heartbeat_interval <= Duration::zero()) {
    log.Info("heartbeat interval is not specified, set to default");
  }
  log.Info("heartbeat interval is set", {logcore::Dur("interval", run.h)});

  beating = true;
  go.set_value(true);

  // The activities' calls end with this context: once the operation has returned, what is left
  // of them is sent for ActivityDrainLimit at most, and dropped after that.
  core::WithCancelResult activities = core::WithCancel(tcleanup);
  auto top = NewActivityFactory(activities.ctx, task, run.impersonate, clock);
  tasker::ActivityArgs root_args;
  root_args.type = task.data.queue;
  auto [root_sinker, root_children] = top->CreateWithChildren(root_args);
  std::shared_ptr<progress::Scaler> scaler = progress::NewScaler(*root_sinker);
  auto saf = NewScalingActivityFactory(scaler, root_children);

  OperationResult result = RunOperation(op, opctx.ctx, task, saf, log);

  scaler->Close();
  {
    std::unique_ptr<clocking::Timer> drain =
        clock->AfterFunc(ActivityDrainLimit(run.h), activities.cancel);
    saf->Wait();
    top->Wait();
    if (!drain->Stop()) {
      log.Warn("activities left unfinished at their time limit",
               {logcore::Dur("limit", ActivityDrainLimit(run.h))});
    }
  }
  activities.cancel();
  opctx.cancel();
  stop_heartbeat();

  if (tmapi::IsTaskConflictError(opctx.ctx.Err())) return false;
  Pacing* pacing = PacingOf(ctx);
  const bool passing = GivenUpForAPassingCause(ctx, result.err);
  // Before the completion, which puts the task back: the request the server has open is
  // withdrawn before the task manager can hand the task out again on it.
  if (pacing != nullptr && passing) pacing->GaveUp(log, result.err);
  const bool completed = CompleteTask(run, tcleanup, result);
  // Only a task that succeeded shows that the cause has passed: during an outage, tasks that
  // fail for a reason of their own ("error", or "cancelled" by the task manager) end as well,
  // and must not start the back-off again at its first step.
  const bool succeeded = ExecutionResult(result.err).code == kResultOK;
  if (pacing != nullptr && succeeded && completed && !ctx.Err()) pacing->Completed();
  return completed;
}

}  // namespace

ConsumerFactory DefaultFactory(token::ScopingGetter getter, Operation op, ConsumerOptions options) {
  clocking::Clock* clock = options.clock ? options.clock : clocking::Real();
  return [getter = std::move(getter), op = std::move(op), clock,
          domain = options.domain]() -> Consumer {
    return [getter, op, clock, domain](const core::Context& ctx, const tmapi::Task& task) {
      return Consume(getter, op, clock, domain, ctx, task);
    };
  };
}

}  // namespace tasker
