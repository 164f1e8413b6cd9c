#include "pkg/clocking/clock.h"

#include "pkg/core/context.h"

namespace clocking {

void Clock::Sleep(Duration d) { After(d).Wait(); }

core::Error Clock::Sleep(const core::Context& ctx, Duration d) {
  if (core::Error err = ctx.Err()) return err;
  std::unique_ptr<Timer> t = NewTimer(d);
  core::Signal fired = t->Channel();
  if (core::WaitAny({&fired, &ctx.Done()}) == 0) return {};
  return ctx.Err();
}

}  // namespace clocking
