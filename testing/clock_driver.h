// Lets a call that waits on a fake clock run to its end without the test knowing how many
// waits it makes:
//   core::Result<int> out = core::New("not run");
//   tmtest::AdvanceUntilDone(clock, [&] { out = RetryingCall(); });
// The call runs on its own thread; whenever a timer is waiting on the clock, time moves forward
// by `step`. Use it only where every timer the call starts is one to let elapse: a timer that
// stays pending while the call waits on something else (an overall limit) would fire too.
#pragma once

#include <chrono>
#include <functional>

#include "pkg/clocking/fake_clock.h"

namespace tmtest {

void AdvanceUntilDone(clocking::FakeClock& clock, const std::function<void()>& call,
                      clocking::Duration step = std::chrono::hours(1));

// Like AdvanceUntilDone, but time moves only while a timer is due within `horizon`, and then
// straight to that timer: a call that polls every few seconds runs through its polls, while
// the long timers around it (token renewals, an overall deadline) fire only once the polls
// have brought time up to them, as they would in a real run. A long timer fires as soon as it
// is within the horizon, possibly before a shorter one that the call is about to start: use
// the call's longest poll interval as the horizon.
//   tmtest::AdvanceWhileWaiting(clock, [&] { err = op.Run(ctx); }, std::chrono::seconds(30));
void AdvanceWhileWaiting(clocking::FakeClock& clock, const std::function<void()>& call,
                         clocking::Duration horizon);

// Runs `call` on its own thread and moves time only while that thread sleeps on the clock
// (Clock::Sleep), each time straight to the end of its sleep. Timers of other threads fire as
// time passes them but never move it, and nothing the call does between its sleeps (HTTP calls,
// waits on other threads) takes fake time: the time the call takes is exactly the sum of its
// sleeps, however loaded the machine is.
//   tmtest::AdvanceWhileAsleep(clock, [&] { ok = consumer(ctx, task); });
void AdvanceWhileAsleep(clocking::FakeClock& clock, const std::function<void()>& call);

// Like AdvanceWhileAsleep, but time moves while any thread sleeps on the clock (a worker's
// back-off, a heartbeat's period), each time to the end of the first sleep; the timers of a call
// in flight (its time limit) fire only as such sleeps pass them, as they would in a real run,
// never because a test hurried past them.
//   tmtest::AdvanceWhileAnyAsleep(clock, [&] { ok = consumer(ctx, task); });
void AdvanceWhileAnyAsleep(clocking::FakeClock& clock, const std::function<void()>& call);

}  // namespace tmtest
