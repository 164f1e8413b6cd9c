// Where a queue server gets the consumer of each task it receives.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "pkg/tasker/consumer.h"

namespace tasker {

struct Acquired {
  Consumer consumer;
  std::function<void()> release;  // gives the consumer back; never empty when acquired
  bool acquired = false;
};

class ConsumerPool {
 public:
  virtual ~ConsumerPool() = default;
  // Not acquired once the context has ended.
  virtual Acquired Acquire(const core::Context& ctx) = 0;
};

// A new consumer from `factory` for every acquisition; nothing to give back.
std::shared_ptr<ConsumerPool> NewUnlimitedConsumerPool(ConsumerFactory factory);

// A new consumer from `factory` for every acquisition, at most `max` of them out at once: an
// acquisition waits until one is given back. A queue server acquires before it asks for a
// task, so with `max` tasks running it asks for none, and the tasks beyond wait at the task
// manager, unpolled, instead of costing threads here.
std::shared_ptr<ConsumerPool> NewBoundedConsumerPool(ConsumerFactory factory, int64_t max);

// Limits the consumers taken from a pool to a number of tokens; a token given back (Add,
// AddOne) lets the next acquisition through.
class ConsumerDispenser {
 public:
  ConsumerDispenser(std::shared_ptr<ConsumerPool> source, int64_t max);
  // Waits for a token, then acquires from the source; not acquired when the context ends first
  // or the source refuses (the token is then given back).
  Acquired Acquire(const core::Context& ctx);
  // Gives back `k` tokens; more than `max` in all is a programming fault (std::logic_error).
  void Add(int64_t k);
  void AddOne() { Add(1); }
  int64_t Available() const;

 private:
  std::shared_ptr<ConsumerPool> source_;
  const int64_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_;
};

}  // namespace tasker
