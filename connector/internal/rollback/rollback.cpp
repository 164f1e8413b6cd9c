/*
 * Implements rollback scopes. Scope puts a shared undo stack and a counter of late actions into
 * the context under private keys, then runs the body. On a failure the predicate accepts, it runs
 * the whole stack newest first in the cleanup context, under its own time-out. Register finds the
 * stack through the context and pushes the undo, wrapped so it counts itself when it starts after
 * the rollback's time is over.
 */
#include "connector/internal/rollback/rollback.h"

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "pkg/clocking/deadline.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/jobutil/actionstack/actionstack.h"
#include "pkg/jobutil/recovery.h"
#include "pkg/logcore/context.h"
#include "pkg/recovery/recovery.h"

namespace rollback {
namespace {

// The undo stack travels in the context under this key; nothing else reaches it.
const core::ContextKey<std::shared_ptr<actionstack::Stack>> contextKey;
// With it, the count of its actions that found the rollback's time already over.
const core::ContextKey<std::shared_ptr<std::atomic<int>>> lateKey;

// Any exception from the body is logged with its stack and turned into an error, so a throwing
// body is rolled back like one that returns an error.
core::Error RunBody(const core::Context& ctx, const Body& body) {
  try {
    return body(ctx);
  } catch (...) {
    std::exception_ptr fault = std::current_exception();
    recovery::LogPanic(logcore::FromContext(ctx), fault, recovery::StackOf(fault));
    return jobutil::PanicToError(fault);
  }
}

}  // namespace

const core::Error kNoScope = core::New("provided context is not associated with a rollback scope");

Option WithShouldRollback(std::function<bool(const core::Error&)> pred) {
  return [pred = std::move(pred)](options& o) { o.should_rollback = pred; };
}

Option WithClock(clocking::Clock* clock) {
  return [clock](options& o) { o.clock = clock; };
}

std::function<core::Error(const core::Context&)> Scope(std::chrono::nanoseconds cleanup_timeout,
                                                       Body body, std::vector<Option> opts) {
  options o;
  // The default is set before the options run, so WithShouldRollback can replace it.
  o.should_rollback = [](const core::Error&) { return true; };
  for (const Option& opt : opts) opt(o);
  // Made once per Scope call; every call of the returned function shares the same stack and
  // counter.
  auto stack = std::make_shared<actionstack::Stack>();
  auto late = std::make_shared<std::atomic<int>>(0);
  return [cleanup_timeout, body = std::move(body), o = std::move(o), stack,
          late](const core::Context& ctx) -> core::Error {
    core::Context scoped = core::WithValue(core::WithValue(ctx, contextKey, stack), lateKey, late);
    core::Error err = RunBody(scoped, body);
    if (!err) return {};
    if (!o.should_rollback(err)) return err;
    // If the caller's context has ended and the predicate declines that error, the work's error
    // comes back without any undo, even when the work's own error alone would have been rolled
    // back.
    if (core::Error ended = scoped.Err(); ended && !o.should_rollback(ended)) return err;

    // The undo's time-out is counted from here, on the given clock, so a cancelled caller still
    // leaves the undo its full time while the cleanup context lives.
    core::Context base = cleanupctx::Get(scoped);
    auto [rctx, cancel] = clocking::WithTimeout(base, cleanup_timeout, o.clock);
    rctx = logcore::WithLogger(rctx, logcore::FromContext(rctx).Named("rollback"));
    stack->Run(rctx, actionstack::kAll);
    // A shutdown's wait for an undo has a bound: what was left when it ended is said here, and
    // each step that could not be undone said what it was.
    if (const int left = late->load(); left > 0) {
      logcore::FromContext(rctx).Warn(
          "undo ended by its time limit; the undo steps left may have left resources behind",
          {logcore::Int("steps-left", left), logcore::NamedErr("error", rctx.Err())});
    }
    // Releases the time-out's resources once the undo is done.
    cancel();
    return err;
  };
}

core::Error Register(const core::Context& ctx, Action undo) {
  const std::shared_ptr<actionstack::Stack>* stack = ctx.Value(contextKey);
  if (stack == nullptr || *stack == nullptr) return kNoScope;
  const std::shared_ptr<std::atomic<int>>* late = ctx.Value(lateKey);
  if (late == nullptr || *late == nullptr) {
    (*stack)->Push(actionstack::kAll, std::move(undo));
    return {};
  }
  (*stack)->Push(actionstack::kAll, [undo = std::move(undo), late = *late](const core::Context& c) {
    // An action that starts after rctx has ended counts itself and still runs. For example, a slow
    // newest step that pushes the clock 20s past a 10s limit leaves the next two counted, and the
    // warning says 2.
    if (c.Err()) ++*late;
    undo(c);
  });
  return {};
}

}  // namespace rollback
