/*
 * Stands in for the operating system's signal delivery. Subscribe records the wanted signals and
 * hands out a Queue, and Push appends to a shared pending deque. The Queue's Next blocks on one
 * condition variable until a signal is pending or its context is done. The same mutex and
 * condition variable also wake WaitSubscribed.
 */
#include "testing/fake_signals.h"

namespace tmtest {

class FakeSignals::Queue final : public trap::SignalQueue {
 public:
  explicit Queue(FakeSignals* p) : p_(p) {}
  ~Queue() override {
    std::lock_guard lock(p_->mu_);
    p_->subscribed_ = false;
  }
  std::optional<int> Next(const core::Context& ctx) override {
    // Notifying under the lock means a cancellation that fires between the predicate check and the
    // wait is not missed.
    auto reg = ctx.Done().OnFire([this] {
      std::lock_guard lock(p_->mu_);
      p_->cv_.notify_all();
    });
    std::unique_lock lock(p_->mu_);
    p_->cv_.wait(lock, [&] { return !p_->pending_.empty() || ctx.Done().Fired(); });
    // Cancellation wins even when signals are pending, and those signals stay queued.
    if (ctx.Done().Fired()) return std::nullopt;
    int s = p_->pending_.front();
    p_->pending_.pop_front();
    return s;
  }

 private:
  FakeSignals* p_;
};

std::unique_ptr<trap::SignalQueue> FakeSignals::Subscribe(const std::vector<int>& signals) {
  std::lock_guard lock(mu_);
  subscribed_ = true;
  signals_ = signals;
  cv_.notify_all();
  return std::make_unique<Queue>(this);
}

void FakeSignals::Push(int signal) {
  std::lock_guard lock(mu_);
  pending_.push_back(signal);
  cv_.notify_all();
}

void FakeSignals::WaitSubscribed() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return subscribed_; });
}

bool FakeSignals::subscribed() const {
  std::lock_guard lock(mu_);
  return subscribed_;
}

std::vector<int> FakeSignals::signals() const {
  std::lock_guard lock(mu_);
  return signals_;
}

}  // namespace tmtest
