#include "pkg/http/server/worker_pool.h"

#include <algorithm>
#include <cstdint>

namespace server {

struct WorkerPool::Worker : std::enable_shared_from_this<Worker> {
  std::thread thread;  // taken by the thread itself when it ends, or by Stop
  std::condition_variable cv;
  std::function<void()> work;  // handed over by Submit while the worker is idle
  // The idle timer of an injected clock fired; `idle_round` tells a timer of an earlier wait,
  // which may fire late, from the current one.
  bool expired = false;
  std::uint64_t idle_round = 0;
};

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds keep_idle,
                       clocking::Clock* clock)
    : max_threads_(std::max<std::size_t>(1, max_threads)), keep_idle_(keep_idle), clock_(clock) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(std::function<void()> work) {
  std::shared_ptr<Worker> woken;
  {
    State& s = *state_;
    std::lock_guard lock(s.mu);
    if (!s.idle.empty()) {
      woken = s.idle.back()->shared_from_this();
      s.idle.pop_back();
      woken->work = std::move(work);
    } else if (s.workers.size() < max_threads_) {
      auto w = std::make_shared<Worker>();
      w->work = std::move(work);
      w->thread = std::thread([this, w] { Run(w); });
      s.workers.push_back(std::move(w));
    } else {
      s.queue.push_back(std::move(work));
    }
  }
  // Woken after the lock is released, so that the worker does not wake only to wait for it.
  if (woken) woken->cv.notify_one();
  JoinEnded();
}

bool WorkerPool::WaitIdle(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Worker>& self) {
  State& s = *state_;
  s.idle.push_back(self.get());
  auto handed = [&] { return self->work != nullptr || s.stopping; };
  bool woken = false;
  if (clock_ == nullptr) {
    woken = self->cv.wait_for(lock, keep_idle_, handed);
  } else {
    self->expired = false;
    const std::uint64_t round = ++self->idle_round;
    auto expire = [state = std::weak_ptr<State>(state_), worker = std::weak_ptr<Worker>(self),
                   round] {
      auto st = state.lock();
      auto w = worker.lock();
      if (!st || !w) return;
      std::lock_guard guard(st->mu);
      if (w->idle_round != round) return;
      w->expired = true;
      w->cv.notify_one();
    };
    // The timer is made and dropped outside the lock, which its function takes.
    lock.unlock();
    std::unique_ptr<clocking::Timer> timer = clock_->AfterFunc(keep_idle_, std::move(expire));
    lock.lock();
    self->cv.wait(lock, [&] { return handed() || self->expired; });
    woken = handed();
    lock.unlock();
    timer.reset();
    lock.lock();
  }
  // Still listed when the time ran out or the pool stops (Submit takes it off when it hands
  // over work).
  auto listed = std::find(s.idle.begin(), s.idle.end(), self.get());
  if (listed != s.idle.end()) s.idle.erase(listed);
  return woken;
}

void WorkerPool::Run(const std::shared_ptr<Worker>& self) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  for (;;) {
    std::function<void()> work;
    if (self->work) {
      work = std::move(self->work);
      self->work = nullptr;
    } else if (!s.queue.empty()) {
      work = std::move(s.queue.front());
      s.queue.pop_front();
    } else if (s.stopping || !WaitIdle(lock, self)) {
      break;  // stopping with nothing left, or idle for long enough
    }
    if (!work) continue;  // handed over while waiting
    lock.unlock();
    work();
    work = nullptr;  // release what the work captured outside the lock
    lock.lock();
  }
  // This thread ends. It joins the threads that ended before it (each waits at most for their
  // return) and leaves its own handle to whoever comes next; Stop has taken the handle already
  // when it is not listed.
  std::vector<std::thread> earlier;
  earlier.swap(s.ended);
  auto listed = std::find(s.workers.begin(), s.workers.end(), self);
  if (listed != s.workers.end()) {
    s.ended.push_back(std::move((*listed)->thread));
    s.workers.erase(listed);
  }
  lock.unlock();
  for (auto& t : earlier) t.join();
}

void WorkerPool::JoinEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(state_->mu);
    ended.swap(state_->ended);
  }
  for (auto& t : ended) t.join();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->workers.size();
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    for (auto& w : state_->workers) threads.push_back(std::move(w->thread));
    state_->workers.clear();
    for (Worker* w : state_->idle) w->cv.notify_one();
  }
  for (auto& t : threads) t.join();
  JoinEnded();
}

}  // namespace server
