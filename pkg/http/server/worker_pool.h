// WorkerPool: threads that run blocking work for the server. Threads are started on demand,
// up to a maximum; work beyond the maximum waits in a queue. A thread that has found no work
// for `keep_idle` ends, so that the pool shrinks again after a burst; ended threads are joined
// by the next Submit or by Stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace server {

class WorkerPool {
 public:
  static constexpr std::chrono::milliseconds kKeepIdle{10'000};

  explicit WorkerPool(std::size_t max_threads, std::chrono::milliseconds keep_idle = kKeepIdle);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> work);
  // Runs the work already queued, then joins every thread. Submit must not be called after.
  void Stop();

  // Threads that have not ended yet.
  std::size_t threads() const;

 private:
  void Run();
  // Joins the threads that have ended (outside the lock).
  void JoinEnded();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> ended_;  // left Run; joined by the next Submit or Stop
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace server
