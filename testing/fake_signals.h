// A signal platform for tests: the test pushes signals, the trap receives them as it would
// from the operating system.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "pkg/trap/trap.h"

namespace tmtest {

class FakeSignals final : public trap::Platform {
 public:
  std::unique_ptr<trap::SignalQueue> Subscribe(const std::vector<int>& signals) override;
  void Push(int signal);
  // Blocks until a trap has subscribed.
  void WaitSubscribed();
  bool subscribed() const;
  std::vector<int> signals() const;

 private:
  class Queue;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> pending_;
  bool subscribed_ = false;
  std::vector<int> signals_;
};

}  // namespace tmtest
