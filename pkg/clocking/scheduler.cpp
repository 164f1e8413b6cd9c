/*
 * Builds Timer, Ticker and one-shot signals on any Scheduler: each arms a scheduler entry whose
 * callback fires a core::Signal. SchedulerTimer keeps the id of its one armed entry under its
 * mutex; Reset cancels that entry and either schedules a new one or, for a non-positive duration,
 * runs the callback and fires in the calling thread. SchedulerTicker shares a TickState with its
 * entries through a weak pointer; each tick marks itself pending and schedules the next one while
 * holding the state's lock.
 */
#include "pkg/clocking/scheduler.h"

#include <condition_variable>
#include <mutex>

#include "pkg/core/context.h"

namespace clocking {
namespace {

// One run of a timer: the notification fires when the scheduled entry runs.
class SchedulerTimer final : public Timer {
 public:
  SchedulerTimer(Scheduler* s, std::function<void()> f) : sched_(s), f_(std::move(f)) {}
  ~SchedulerTimer() override { Stop(); }

  core::Signal Channel() const override {
    std::lock_guard lock(mu_);
    return signal_;
  }

  bool Reset(Duration d) override {
    bool active = false;
    core::Signal sig;
    {
      std::lock_guard lock(mu_);
      // An id_ of 0 stands for no armed entry; the result reports whether the previous entry was
      // still pending when cancelled.
      if (id_ != 0) active = sched_->Cancel(id_);
      id_ = 0;
      // A fired signal is replaced so the new run can fire again, while waiters on the old one
      // stay fired; an unfired signal is kept, so waiters from before the reset see the new run.
      if (signal_.Fired()) signal_ = core::Signal();
      sig = signal_;
      if (d > Duration::zero()) {
        // The entry captures copies rather than `this`, so an entry that runs while the timer is
        // being destroyed touches none of its members.
        id_ = sched_->Schedule(d, [sig, f = f_] {
          if (f) f();
          sig.Fire();
        });
        return active;
      }
    }
    // Due at once: run outside the lock and from copies, so that the callback may use or even
    // destroy this timer.
    if (auto f = f_) f();
    sig.Fire();
    return active;
  }

  bool Stop() override {
    std::lock_guard lock(mu_);
    // After the entry has run, id_ stays set and Cancel reports false, so Stop returns true only
    // for an entry removed before it ran.
    if (id_ == 0) return false;
    bool active = sched_->Cancel(id_);
    id_ = 0;
    return active;
  }

 private:
  Scheduler* sched_;
  std::function<void()> f_;
  mutable std::mutex mu_;
  core::Signal signal_;
  uint64_t id_ = 0;
};

struct TickState {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;  // one tick is kept; later ones are dropped until it is taken
  bool stopped = false;
  uint64_t id = 0;
};

class SchedulerTicker final : public Ticker {
 public:
  SchedulerTicker(Scheduler* s, Duration d) : sched_(s), period_(d) {
    // A non-positive period becomes one unit of Duration, so ticks never reschedule themselves at
    // zero delay.
    if (period_ <= Duration::zero()) period_ = Duration(1);
    // Under the lock: the first tick may run on another thread before `id` is stored.
    std::lock_guard lock(state_->mu);
    ScheduleNext(sched_, period_, state_);
  }
  ~SchedulerTicker() override { Stop(); }

  core::Error Next(const core::Context& ctx) override {
    auto state = state_;
    auto reg = ctx.Done().OnFire([state] {
      std::lock_guard lock(state->mu);
      state->cv.notify_all();
    });
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->pending || ctx.Done().Fired(); });
    // When a tick and the context's end are both seen, the tick is taken and no error returned.
    if (!state->pending) return ctx.Err();
    state->pending = false;
    return {};
  }

  void Stop() override {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    // Cancel can miss an entry already running; that entry then sees `stopped` under the lock and
    // neither marks a tick nor reschedules.
    sched_->Cancel(state_->id);
  }

 private:
  static void ScheduleNext(Scheduler* s, Duration d, const std::shared_ptr<TickState>& state) {
    std::weak_ptr<TickState> weak = state;
    state->id = s->Schedule(d, [s, d, weak] {
      auto st = weak.lock();
      if (!st) return;
      std::lock_guard lock(st->mu);
      if (st->stopped) return;
      st->pending = true;
      st->cv.notify_all();
      // The next tick is scheduled from this one's run, so the period counts from when this tick
      // ran and delays add up over time.
      ScheduleNext(s, d, st);
    });
  }

  Scheduler* sched_;
  Duration period_;
  std::shared_ptr<TickState> state_ = std::make_shared<TickState>();
};

}  // namespace

std::unique_ptr<Timer> MakeTimer(Scheduler* s, Duration d, std::function<void()> f) {
  auto t = std::make_unique<SchedulerTimer>(s, std::move(f));
  // With d <= 0 the callback runs and the signal fires before MakeTimer returns.
  t->Reset(d);
  return t;
}

std::unique_ptr<Ticker> MakeTicker(Scheduler* s, Duration d) {
  return std::make_unique<SchedulerTicker>(s, d);
}

core::Signal MakeAfter(Scheduler* s, Duration d) {
  core::Signal sig;
  if (d <= Duration::zero()) {
    sig.Fire();
  } else {
    // The entry's id is dropped, so this signal cannot be cancelled.
    s->Schedule(d, [sig] { sig.Fire(); });
  }
  return sig;
}

}  // namespace clocking
