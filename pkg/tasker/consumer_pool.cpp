/*
 * Hands out consumers for tasks. The unlimited pool makes a new one on each Acquire while the
 * context lives. The bounded pool counts the consumers out in slots shared with their release
 * functions, and waits for a release or for the context's end. ConsumerDispenser caps Acquire
 * calls by its own count n_, which Add restores, before it asks its source pool.
 */
#include "pkg/tasker/consumer_pool.h"

#include <stdexcept>

namespace tasker {
namespace {

class UnlimitedConsumerPool final : public ConsumerPool {
 public:
  explicit UnlimitedConsumerPool(ConsumerFactory factory) : factory_(std::move(factory)) {}

  Acquired Acquire(const core::Context& ctx) override {
    // An ended context yields an empty Acquired whose acquired flag is false.
    if (ctx.Err()) return {};
    return {factory_(), [] {}, true};
  }

 private:
  ConsumerFactory factory_;
};

// Shared with the release functions handed out, which may outlive the pool.
struct BoundedSlots {
  std::mutex mu;
  std::condition_variable cv;
  int64_t out = 0;
};

class BoundedConsumerPool final : public ConsumerPool {
 public:
  BoundedConsumerPool(ConsumerFactory factory, int64_t max)
      : factory_(std::move(factory)), max_(max), slots_(std::make_shared<BoundedSlots>()) {}

  Acquired Acquire(const core::Context& ctx) override {
    if (ctx.Err()) return {};
    {
      // The notify runs under mu, so it cannot fall between a waiter's check of its condition and
      // its sleep.
      auto wake = ctx.Done().OnFire([slots = slots_] {
        std::lock_guard lock(slots->mu);
        slots->cv.notify_all();
      });
      std::unique_lock lock(slots_->mu);
      slots_->cv.wait(lock, [&] { return slots_->out < max_ || ctx.Done().Fired(); });
      // A free slot wins even when the context has also ended. With max 2, two consumers out and
      // the context ended, Acquire returns empty.
      if (slots_->out >= max_) return {};
      ++slots_->out;
    }
    return {factory_(),
            [slots = slots_] {
              std::lock_guard lock(slots->mu);
              --slots->out;
              slots->cv.notify_all();
            },
            true};
  }

 private:
  ConsumerFactory factory_;
  const int64_t max_;
  std::shared_ptr<BoundedSlots> slots_;
};

}  // namespace

std::shared_ptr<ConsumerPool> NewUnlimitedConsumerPool(ConsumerFactory factory) {
  return std::make_shared<UnlimitedConsumerPool>(std::move(factory));
}

std::shared_ptr<ConsumerPool> NewBoundedConsumerPool(ConsumerFactory factory, int64_t max) {
  // With max 0, every Acquire would wait until its context ended.
  if (max < 1) throw std::logic_error("a bounded consumer pool needs room for one consumer");
  return std::make_shared<BoundedConsumerPool>(std::move(factory), max);
}

ConsumerDispenser::ConsumerDispenser(std::shared_ptr<ConsumerPool> source, int64_t max)
    : source_(std::move(source)), max_(max), n_(max) {}

Acquired ConsumerDispenser::Acquire(const core::Context& ctx) {
  if (ctx.Err()) return {};
  {
    auto wake = ctx.Done().OnFire([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ > 0 || ctx.Done().Fired(); });
    // n_ is taken before the source is asked, so the source may block while holding it.
    if (n_ <= 0) return {};
    --n_;
  }
  Acquired a = source_->Acquire(ctx);
  if (!a.acquired) {
    // When the source gives nothing, the count just taken is given back.
    AddOne();
    return {};
  }
  return a;
}

void ConsumerDispenser::Add(int64_t k) {
  std::lock_guard lock(mu_);
  // n_ never exceeds max_. With max 3 and n_ 2, Add(2) throws.
  if (n_ + k > max_)
    throw std::logic_error("ConsumerDispenser: Add called more times than allowed");
  n_ += k;
  cv_.notify_all();
}

int64_t ConsumerDispenser::Available() const {
  std::lock_guard lock(mu_);
  return n_;
}

}  // namespace tasker
