// How registration-changed events reach agent control's reconcile loop: one signal in a
// trigger queue with room for one. While the loop runs, a publisher that finds the queue full
// waits until the loop has taken the queued signal, so every event brings a reconcile of its
// own; but it never waits for good: not after its own context ended, and not once the loop has
// returned (nobody reads the queue then). Before the loop starts and after it returned, a
// publisher that finds the queue full goes on at once: the queued signal, or the loop's first
// reconcile, reads the registrations after its change.
#pragma once

#include <memory>

#include "connector/internal/jobx/reconcile.h"
#include "pkg/core/context.h"
#include "pkg/core/signal.h"

namespace agentctlunit {

class triggerGate {
 public:
  explicit triggerGate(std::shared_ptr<jobx::TriggerQueue> trigger);

  // The loop reads the queue from now on.
  void LoopStarted();
  // The loop has returned; waiting publishers go on.
  void LoopEnded();

  // Queues one signal for a publisher whose context is `publisher`; never fails.
  void Signal(const core::Context& publisher);

 private:
  const std::shared_ptr<jobx::TriggerQueue> trigger_;
  const core::Signal started_;
  const core::Signal ended_;
};

}  // namespace agentctlunit
