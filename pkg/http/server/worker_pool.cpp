#include "pkg/http/server/worker_pool.h"

#include <algorithm>

namespace server {

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds keep_idle)
    : max_threads_(std::max<std::size_t>(1, max_threads)), keep_idle_(keep_idle) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
    if (idle_ < queue_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { Run(); });
    } else {
      cv_.notify_one();
    }
  }
  JoinEnded();
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken = cv_.wait_for(lock, keep_idle_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken || queue_.empty()) {
      // Idle for long enough, or stopping with nothing left: this thread ends. It hands its
      // own handle over to be joined; whoever joins it waits at most for this return.
      auto self = std::find_if(threads_.begin(), threads_.end(), [](const std::thread& t) {
        return t.get_id() == std::this_thread::get_id();
      });
      if (self != threads_.end()) {  // Stop has taken the handles already when it is not found
        ended_.push_back(std::move(*self));
        threads_.erase(self);
      }
      return;
    }
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // release what the work captured outside the lock
    lock.lock();
  }
}

void WorkerPool::JoinEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
  JoinEnded();
}

}  // namespace server
