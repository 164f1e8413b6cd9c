// The timer queue behind a Clock: runs callbacks at points of the clock's time. Internal to
// pkg/clocking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "pkg/clocking/clock.h"

namespace clocking {

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs `f` once, `d` from now; returns an id for Cancel.
  virtual uint64_t Schedule(Duration d, std::function<void()> f) = 0;
  // True when the entry was still pending and is now removed.
  virtual bool Cancel(uint64_t id) = 0;
};

// Timer and Ticker built on a Scheduler. The scheduler must outlive them.
std::unique_ptr<Timer> MakeTimer(Scheduler* s, Duration d, std::function<void()> f);
std::unique_ptr<Ticker> MakeTicker(Scheduler* s, Duration d);
core::Signal MakeAfter(Scheduler* s, Duration d);

}  // namespace clocking
