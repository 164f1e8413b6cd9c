#include "connector/internal/rollback/rollback.h"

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
  o.should_rollback = [](const core::Error&) { return true; };
  for (const Option& opt : opts) opt(o);
  auto stack = std::make_shared<actionstack::Stack>();
  return [cleanup_timeout, body = std::move(body), o = std::move(o),
          stack](const core::Context& ctx) -> core::Error {
    core::Context scoped = core::WithValue(ctx, contextKey, stack);
    core::Error err = RunBody(scoped, body);
    if (!err) return {};
    if (!o.should_rollback(err)) return err;
    if (core::Error ended = scoped.Err(); ended && !o.should_rollback(ended)) return err;

    core::Context base = cleanupctx::Get(scoped);
    auto [rctx, cancel] = clocking::WithTimeout(base, cleanup_timeout, o.clock);
    rctx = logcore::WithLogger(rctx, logcore::FromContext(rctx).Named("rollback"));
    stack->Run(rctx, actionstack::kAll);
    cancel();
    return err;
  };
}

core::Error Register(const core::Context& ctx, Action undo) {
  const std::shared_ptr<actionstack::Stack>* stack = ctx.Value(contextKey);
  if (stack == nullptr || *stack == nullptr) return kNoScope;
  (*stack)->Push(actionstack::kAll, std::move(undo));
  return {};
}

}  // namespace rollback
