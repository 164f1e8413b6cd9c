#include "pkg/context/cleanupctx/cleanupctx.h"

#include <mutex>

#include "pkg/context/joinctx/joinctx.h"

namespace cleanupctx {
namespace {

const core::ContextKey<core::Context> kKey;

// Watches the carrying context and starts the grace timer when it ends. It lives until the
// cleanup context ends: the callbacks on both done signals hold it.
struct Watcher {
  std::mutex mu;
  bool finished = false;
  core::Signal::Registration carrier_reg;
  core::Signal::Registration cleanup_reg;
  std::unique_ptr<clocking::Timer> timer;

  // The cleanup context ended: drop the timer and the registrations.
  void Finish() {
    core::Signal::Registration r1, r2;
    std::unique_ptr<clocking::Timer> t;
    {
      std::lock_guard lock(mu);
      finished = true;
      r1 = std::move(carrier_reg);
      r2 = std::move(cleanup_reg);
      t = std::move(timer);
    }
  }
};

}  // namespace

Result New(const core::Context& ctx, clocking::Duration grace, clocking::Clock* clock) {
  if (clock == nullptr) clock = clocking::Real();
  auto [cleanup, cancel] = core::WithCancel(core::Context::Background());
  core::Context carrier = core::WithValue(ctx, kKey, cleanup);

  auto w = std::make_shared<Watcher>();
  auto cleanup_reg = cleanup.Done().OnFire([w] { w->Finish(); });
  auto carrier_reg = carrier.Done().OnFire([w, clock, grace, cancel = cancel] {
    std::unique_ptr<clocking::Timer> t = clock->AfterFunc(grace, cancel);
    std::lock_guard lock(w->mu);
    if (!w->finished) w->timer = std::move(t);
    // else: the cleanup context already ended; `t` stops with this scope
  });
  {
    std::lock_guard lock(w->mu);
    if (!w->finished) {
      w->cleanup_reg = std::move(cleanup_reg);
      w->carrier_reg = std::move(carrier_reg);
    }
  }
  return {carrier, cancel};
}

Result Bounded(const core::Context& ctx) {
  const core::Context* outer = ctx.Value(kKey);
  auto [cleanup, cancel] = core::WithCancel(outer != nullptr ? *outer : ctx);
  return {core::WithValue(ctx, kKey, cleanup), cancel};
}

core::Context Get(const core::Context& ctx) {
  const core::Context* cleanup = ctx.Value(kKey);
  if (cleanup == nullptr) return ctx;
  return joinctx::ValuesReplacing(*cleanup, ctx);
}

}  // namespace cleanupctx
