#include "testing/clock_driver.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace tmtest {

void AdvanceUntilDone(clocking::FakeClock& clock, const std::function<void()>& call,
                      clocking::Duration step) {
  std::atomic<bool> done{false};
  // Set by the call's thread once the call has returned, to wake the loop below from
  // BlockUntil. It is due far beyond one step, so the one Advance that may still run before
  // the loop sees `done` cannot fire it; it is destroyed after the loop has ended.
  std::unique_ptr<clocking::Timer> wake;
  std::thread runner([&] {
    call();
    done = true;
    wake = clock.NewTimer(step + std::chrono::hours(24 * 365));
  });
  for (;;) {
    clock.BlockUntil(1);
    if (done) break;
    clock.Advance(step);
  }
  runner.join();
}

void AdvanceWhileWaiting(clocking::FakeClock& clock, const std::function<void()>& call,
                         clocking::Duration horizon) {
  std::atomic<bool> done{false};
  // Due at once (the next nanosecond), to wake the loop once the call has returned; destroyed after
  // the loop.
  std::unique_ptr<clocking::Timer> wake;
  std::thread runner([&] {
    call();
    done = true;
    wake = clock.NewTimer(std::chrono::nanoseconds(1));
  });
  for (;;) {
    const clocking::Duration until = clock.BlockUntilDueWithin(horizon);
    if (done) break;
    clock.Advance(until);
  }
  runner.join();
}

void AdvanceWhileAsleep(clocking::FakeClock& clock, const std::function<void()>& call) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    call();
    done = true;
    clock.Wake();
  });
  const std::thread::id worker = runner.get_id();
  while (std::optional<clocking::Duration> until =
             clock.BlockUntilAsleep(worker, [&] { return done.load(); })) {
    clock.Advance(*until);
  }
  runner.join();
}

void AdvanceWhileAnyAsleep(clocking::FakeClock& clock, const std::function<void()>& call) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    call();
    done = true;
    clock.Wake();
  });
  while (std::optional<clocking::Duration> until =
             clock.BlockUntilAnyAsleep([&] { return done.load(); })) {
    clock.Advance(*until);
  }
  runner.join();
}

}  // namespace tmtest
