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

}  // namespace tmtest
