/*
 * Paces how fast tasks are taken after some are given up, with all state under one mutex: GaveUp
 * draws the next delay of the current back-off sequence, pushes the shared deadline forward,
 * counts same-text repeats and then calls every registered withdraw callback. Wait sleeps on the
 * clock until that deadline, looping to look again, while Completed clears the deadline and the
 * sequence and cancels every sleep in progress so waiters return at once. OnDelay registers
 * callbacks whose Watch handle removes them on destruction.
 */
#include "pkg/tasker/pacing.h"

#include <vector>

#include "pkg/ignoring/ignoring.h"

namespace tasker {

namespace {

const core::ContextKey<std::shared_ptr<Pacing>> kPacingKey;

}  // namespace

Pacing::Pacing(clocking::Clock* clock, std::function<BackoffSequence()> backoff)
    : clock_(clock), backoff_(std::move(backoff)) {}

void Pacing::GaveUp(const logcore::Logger& log, const core::Error& why) {
  // Callbacks are copied under the lock and called after it is released: a callback that destroyed
  // its Watch would otherwise lock mu_ again and deadlock.
  std::vector<std::function<void()>> withdraw;
  std::chrono::nanoseconds delay;
  int64_t repeats = 0;
  {
    std::lock_guard lock(mu_);
    // A null sequence, at first or after Completed, starts a fresh one, so delays begin again from
    // the first.
    if (!sequence_) sequence_ = backoff_();
    delay = sequence_();
    const core::TimePoint until = clock_->Now() + delay;
    // Tasks that fail at the same time wait for the latest of their delays.
    if (!until_ || *until_ < until) until_ = until;
    std::string text = why.text();
    if (repeats_ > 0 && text == last_error_) {
      ++repeats_;
    } else {
      repeats_ = 1;
      last_error_ = std::move(text);
    }
    repeats = repeats_;
    for (auto& [id, fn] : withdraw_) withdraw.push_back(fn);
  }
  log.Warn("waiting before taking more tasks",
           {logcore::Dur("delay", delay), logcore::Int("count", repeats), logcore::Err(why)});
  for (auto& fn : withdraw) fn();
}

void Pacing::Completed() {
  std::vector<core::CancelFunc> waits;
  {
    std::lock_guard lock(mu_);
    sequence_ = nullptr;
    until_.reset();
    repeats_ = 0;
    last_error_.clear();
    for (auto& [id, cancel] : waits_) waits.push_back(cancel);
  }
  for (auto& cancel : waits) cancel();
}

bool Pacing::Wait(const core::Context& ctx) {
  // The loop looks again after every sleep: a completed task has reset until_ and returns false,
  // an ended context returns true, and a later GaveUp makes it sleep again.
  for (;;) {
    if (ctx.Err()) return true;
    core::TimePoint until;
    core::WithCancelResult wait = core::WithCancel(ctx);
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (!until_ || *until_ <= clock_->Now()) return false;
      until = *until_;
      // Ids come from the counter that also numbers withdraw callbacks, so they are unique across
      // both maps.
      id = next_id_++;
      waits_[id] = wait.cancel;
    }
    ignoring::Drop(clock_->Sleep(wait.ctx, until - clock_->Now()),
                   "ended early by the context or a completed task: both are looked at again");
    wait.cancel();
    std::lock_guard lock(mu_);
    waits_.erase(id);
  }
}

Pacing::Watch::~Watch() {
  std::lock_guard lock(p_->mu_);
  p_->withdraw_.erase(id_);
}

std::unique_ptr<Pacing::Watch> Pacing::OnDelay(std::function<void()> withdraw) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  withdraw_[id] = std::move(withdraw);
  return std::make_unique<Watch>(this, id);
}

int64_t Pacing::Repeats() const {
  std::lock_guard lock(mu_);
  return repeats_;
}

Pacing* PacingOf(const core::Context& ctx) {
  const std::shared_ptr<Pacing>* p = ctx.Value(kPacingKey);
  return p ? p->get() : nullptr;
}

core::Context WithPacing(const core::Context& ctx, std::shared_ptr<Pacing> pacing) {
  return core::WithValue(ctx, kPacingKey, std::move(pacing));
}

}  // namespace tasker
