#include "connector/internal/unit/agentctlunit/trigger_gate.h"

#include <utility>

#include "pkg/ignoring/ignoring.h"

namespace agentctlunit {

triggerGate::triggerGate(std::shared_ptr<jobx::TriggerQueue> trigger)
    : trigger_(std::move(trigger)) {}

void triggerGate::LoopStarted() { started_.Fire(); }

void triggerGate::LoopEnded() { ended_.Fire(); }

void triggerGate::Signal(const core::Context& publisher) {
  if (trigger_->TryPush({})) return;
  if (!started_.Fired() || ended_.Fired()) return;
  core::WithCancelResult wait = core::WithCancel(publisher);
  // Runs at once when the loop has returned in the meantime.
  core::Signal::Registration on_end = ended_.OnFire(wait.cancel);
  // Either the signal is queued, or the publisher's context ended or the loop returned: in
  // both latter cases a reconcile is still pending or no longer possible, and the publisher
  // must not be held.
  ignoring::Drop(trigger_->Push(wait.ctx, {}),
                 "queued, or the reconcile is pending or no longer possible");
  wait.cancel();
}

}  // namespace agentctlunit
