// Signal: a one-shot event that can be waited on (with a real-time timeout) or given callbacks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace core {

class Signal {
 public:
  // A new, unfired signal.
  Signal();

  // Fires the signal; callbacks registered so far run in the calling thread, once.
  // Returns true when this call fired it (false when it was already fired).
  bool Fire() const;
  bool Fired() const;

  // Blocks until fired.
  void Wait() const;
  // Blocks until fired or the real-time timeout passes; true when fired.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Handle of a registered callback; destroying or resetting it unregisters the callback
  // (after which it is guaranteed not to be running and not to run).
  class Registration {
   public:
    Registration();
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Reset();

   private:
    friend class Signal;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

  // Runs `cb` when the signal fires, or at once (in this thread) if it already has.
  [[nodiscard]] Registration OnFire(std::function<void()> cb) const;

  // Signals compare by identity.
  friend bool operator==(const Signal& a, const Signal& b) { return a.state_ == b.state_; }

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Waits for the first of the signals to fire and returns its index; with a timeout, returns -1
// when none fired in time. Used as the select over context ends, timers and queues.
int WaitAny(std::initializer_list<const Signal*> signals);
int WaitAnyFor(std::initializer_list<const Signal*> signals, std::chrono::nanoseconds timeout);

}  // namespace core
