#include "pkg/clocking/clock.h"

#include "pkg/core/context.h"

namespace clocking {

void Clock::Sleep(Duration d) { NewSleepTimer(d)->Channel().Wait(); }

core::Error Clock::Sleep(const core::Context& ctx, Duration d) {
  if (core::Error err = ctx.Err()) return err;
  std::unique_ptr<Timer> t = NewSleepTimer(d);
  core::Signal fired = t->Channel();
  // A sleep cut short by its context stops its timer at once, in the thread that ended the
  // context: whoever drives a fake clock never sees the abandoned timer still pending (and moves
  // time on to it) while this thread is on its way out.
  Timer* timer = t.get();
  core::Signal::Registration stop = ctx.Done().OnFire([timer] { timer->Stop(); });
  if (core::WaitAny({&fired, &ctx.Done()}) == 0) return {};
  return ctx.Err();
}

}  // namespace clocking
