// WorkerPool: threads that run blocking work for the server. Threads are started on demand,
// up to a maximum; work beyond the maximum waits in a queue. A thread that has found no work
// for `keep_idle` ends, so that the pool shrinks again after a burst; ended threads are joined
// by the next thread that ends, the next Submit or Stop, never detached.
//
// New work goes to the thread that became idle last: a trickle of requests after a burst keeps
// one thread busy and lets the others reach their idle time. (Handing it to the one idle
// longest, as a shared condition variable does, would keep every thread of the burst alive
// under a request every few seconds.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/clocking/clock.h"

namespace server {

class WorkerPool {
 public:
  static constexpr std::chrono::milliseconds kKeepIdle{10'000};

  // `clock`: the clock of the idle time; null: the steady clock.
  explicit WorkerPool(std::size_t max_threads, std::chrono::milliseconds keep_idle = kKeepIdle,
                      clocking::Clock* clock = nullptr);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> work);
  // Runs the work already queued, then joins every thread. Submit must not be called after.
  void Stop();

  // Threads that have not ended yet.
  std::size_t threads() const;

 private:
  struct Worker;
  // What the threads and the idle timers of an injected clock share; a timer may fire after
  // the pool has gone, so it holds the state, not the pool.
  struct State {
    mutable std::mutex mu;
    std::deque<std::function<void()>> queue;
    std::vector<std::shared_ptr<Worker>> workers;  // running threads
    std::vector<Worker*> idle;                     // waiting for work; the last became idle last
    std::vector<std::thread> ended;                // left Run; joined by whoever comes next
    bool stopping = false;
  };

  void Run(const std::shared_ptr<Worker>& self);
  // Waits, listed as idle, for work handed over by Submit or the stop; false when the idle time
  // ran out first.
  bool WaitIdle(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Worker>& self);
  // Joins the threads that have ended (outside the lock).
  void JoinEnded();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_idle_;
  clocking::Clock* const clock_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace server
