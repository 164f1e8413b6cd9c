// clocking::Clock: the injectable time source. Every delay in the daemon goes through a
// Clock so that tests can drive time by hand (FakeClock) instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "pkg/core/error.h"
#include "pkg/core/signal.h"

namespace core {
class Context;
}

namespace clocking {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;

// A timer that fires once. Channel() is the notification of the current run: it fires when the
// timer expires. After a run has fired, Reset starts a new run with a new notification, so
// take Channel() again after Reset.
class Timer {
 public:
  virtual ~Timer() = default;  // destroying a timer stops it
  virtual core::Signal Channel() const = 0;
  // Restarts the timer with `d`; true when it had been active.
  virtual bool Reset(Duration d) = 0;
  // True when this call stopped an active timer.
  virtual bool Stop() = 0;
};

// A repeating timer. Channel() fires once per period from the first tick after it was taken;
// Next() waits for the next tick.
class Ticker {
 public:
  virtual ~Ticker() = default;  // destroying a ticker stops it
  // Waits for the next tick; the context's error when it ends first.
  virtual core::Error Next(const core::Context& ctx) = 0;
  virtual void Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // A notification that fires once, `d` from now (at once for d <= 0).
  virtual core::Signal After(Duration d) = 0;
  // Runs `f` once, `d` from now, on the clock's timer thread (the real clock) or in the thread
  // that advances time (the fake clock). `f` must not block. Destroying the timer cancels it.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) = 0;
  virtual std::unique_ptr<Ticker> NewTicker(Duration d) = 0;
  virtual std::unique_ptr<Timer> NewTimer(Duration d) = 0;
  virtual Time Now() = 0;

  Duration Since(Time t) { return Now() - t; }
  Duration Until(Time t) { return t - Now(); }
  // Blocks for `d`.
  void Sleep(Duration d);
  // Blocks for `d` or until the context ends; the context's error in that case.
  core::Error Sleep(const core::Context& ctx, Duration d);

 protected:
  // The timer a Sleep waits on. A clock may tell these from other timers: the fake clock lets
  // a test move time exactly while a given thread sleeps.
  virtual std::unique_ptr<Timer> NewSleepTimer(Duration d) { return NewTimer(d); }
};

// The shared real-time clock. Its timers run on one timer thread for the whole process.
Clock* Real();

}  // namespace clocking
