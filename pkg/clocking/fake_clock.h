// FakeClock: a Clock for tests whose time moves only when the test advances it. Timers due
// within an advance run in the advancing thread, in deadline order, with Now() set to each
// timer's deadline while it runs.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/clocking/clock.h"
#include "pkg/clocking/scheduler.h"

namespace clocking {

class FakeClock final : public Clock {
 public:
  // Starts at a fixed, arbitrary time unless told otherwise.
  FakeClock();
  explicit FakeClock(Time start);
  ~FakeClock() override;

  core::Signal After(Duration d) override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override;
  std::unique_ptr<Ticker> NewTicker(Duration d) override;
  std::unique_ptr<Timer> NewTimer(Duration d) override;
  Time Now() override;

  // Moves time forward by `d`, running every timer that falls due on the way.
  void Advance(Duration d);
  // Number of timers waiting to fire.
  size_t Pending() const;
  // Blocks until at least `n` timers are waiting: lets a test wait until another thread has
  // started its timer before advancing.
  void BlockUntil(size_t n) const;
  // Blocks until a timer is due within `horizon` from now; returns how long until the earliest
  // one is due (zero when it is due already). Lets a test move time only while the code under
  // test sleeps on a short timer, past the long ones it keeps (token renewals, deadlines).
  Duration BlockUntilDueWithin(Duration horizon) const;
  // Blocks until `thread` sleeps on this clock (in Sleep) or `stop` returns true; returns how
  // long until that sleep ends, or nothing when stopped. `stop` is checked whenever the timers
  // change and on Wake(), under the clock's lock (it must not use the clock). A sleep counts from
  // its start until its timer fires or its context ends: once Advance has fired it, the thread
  // counts as awake, whether or not it has run yet.
  std::optional<Duration> BlockUntilAsleep(std::thread::id thread,
                                           const std::function<bool()>& stop) const;
  // Like BlockUntilAsleep, for a sleep of any thread: how long until the first sleep ends.
  std::optional<Duration> BlockUntilAnyAsleep(const std::function<bool()>& stop) const;
  // Wakes BlockUntilAsleep to check its `stop` again.
  void Wake();

 protected:
  std::unique_ptr<Timer> NewSleepTimer(Duration d) override;

 private:
  class Queue;
  class Sleeps;
  std::unique_ptr<Queue> queue_;
  std::unique_ptr<Sleeps> sleeps_;
};

}  // namespace clocking
