/*
 * Implements a one-shot event. Fire sets a flag under the mutex, wakes every Wait and WaitFor, and
 * then runs the stored callbacks in the firing thread. OnFire stores a callback under a new id
 * while the signal is unfired, and otherwise calls it at once. The Registration it returns removes
 * that id on Reset. WaitAny builds on OnFire: it registers one callback per signal, each recording
 * the first index to fire in a shared waiter.
 */
#include "pkg/core/signal.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace core {

// Callbacks are kept in registration order and run by the thread that fires the signal, one
// at a time, with the lock released. The id of the callback that is running lets a
// Registration wait for it to finish (unless it is reset from inside that very callback).
struct Signal::State {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  uint64_t next_id = 1;
  // Ids grow from 1, so the ordered map hands callbacks out in registration order. A running_id of
  // 0 means no callback is running.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t running_id = 0;
  std::thread::id firing_thread;
};

// Holds the state by shared_ptr, so Reset still works after the Signal itself is destroyed.
struct Signal::Registration::Impl {
  std::shared_ptr<Signal::State> state;
  uint64_t id = 0;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

bool Signal::Fire() const {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.fired) return false;
  s.fired = true;
  s.firing_thread = std::this_thread::get_id();
  s.cv.notify_all();
  // Each callback is erased before it runs, so a concurrent Reset no longer finds it and waits on
  // running_id instead. A callback registered during the loop runs inline in OnFire, because fired
  // is already set.
  while (!s.callbacks.empty()) {
    auto it = s.callbacks.begin();
    uint64_t id = it->first;
    std::function<void()> cb = std::move(it->second);
    s.callbacks.erase(it);
    s.running_id = id;
    lock.unlock();
    cb();
    cb = nullptr;  // captured state is released before waiters of Reset() resume
    lock.lock();
    s.running_id = 0;
    s.cv.notify_all();
  }
  return true;
}

bool Signal::Fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

void Signal::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->fired; });
}

bool Signal::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->fired; });
}

Signal::Registration Signal::OnFire(std::function<void()> cb) const {
  Registration reg;
  {
    std::unique_lock lock(state_->mu);
    if (!state_->fired) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(cb));
      reg.impl_ = std::make_unique<Registration::Impl>(Registration::Impl{state_, id});
      return reg;
    }
  }
  // Runs without the lock, since cb may itself use this signal. The returned Registration is
  // empty, so resetting it does nothing.
  cb();
  return reg;
}

Signal::Registration::Registration() = default;
Signal::Registration::Registration(Registration&&) noexcept = default;

Signal::Registration& Signal::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Signal::Registration::~Registration() { Reset(); }

void Signal::Registration::Reset() {
  if (!impl_) return;
  std::unique_ptr<Impl> impl = std::move(impl_);
  State& s = *impl->state;
  std::function<void()> dropped;
  std::unique_lock lock(s.mu);
  auto it = s.callbacks.find(impl->id);
  if (it != s.callbacks.end()) {
    dropped = std::move(it->second);
    s.callbacks.erase(it);
    lock.unlock();
    return;  // `dropped` is destroyed without the lock held
  }
  // The firing thread is the one running the callback, so waiting there would deadlock. A Reset
  // from inside a callback therefore returns at once.
  if (s.running_id == impl->id && s.firing_thread != std::this_thread::get_id()) {
    s.cv.wait(lock, [&] { return s.running_id != impl->id; });
  }
}

namespace {

struct AnyWaiter {
  std::mutex mu;
  std::condition_variable cv;
  int index = -1;
};

int WaitAnyImpl(std::initializer_list<const Signal*> signals,
                const std::chrono::nanoseconds* timeout) {
  // Shared with every registered callback, so each callback's copy keeps the waiter alive however
  // long that callback lives.
  auto waiter = std::make_shared<AnyWaiter>();
  std::vector<Signal::Registration> regs;
  regs.reserve(signals.size());
  int i = 0;
  for (const Signal* s : signals) {
    int idx = i++;
    if (s == nullptr) continue;
    regs.push_back(s->OnFire([waiter, idx] {
      std::lock_guard lock(waiter->mu);
      // Only the first signal to fire is kept, and null entries still count toward the index. With
      // {&a, nullptr, &b} and only b fired, the result is 2.
      if (waiter->index < 0) waiter->index = idx;
      waiter->cv.notify_all();
    }));
    std::lock_guard lock(waiter->mu);
    if (waiter->index >= 0) break;  // already fired: no need to register the rest
  }
  int result;
  {
    std::unique_lock lock(waiter->mu);
    auto ready = [&] { return waiter->index >= 0; };
    if (timeout) {
      waiter->cv.wait_for(lock, *timeout, ready);
    } else {
      waiter->cv.wait(lock, ready);
    }
    result = waiter->index;
  }
  // Unregisters every callback before returning. Reset waits for one that is still running on
  // another thread.
  regs.clear();
  return result;
}

}  // namespace

int WaitAny(std::initializer_list<const Signal*> signals) { return WaitAnyImpl(signals, nullptr); }

int WaitAnyFor(std::initializer_list<const Signal*> signals, std::chrono::nanoseconds timeout) {
  return WaitAnyImpl(signals, &timeout);
}

}  // namespace core
