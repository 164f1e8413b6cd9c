/*
 * Drives the partner-access reconciler from tenant events on its own thread. The constructor
 * derives a cancellable context that carries the logger, and subscribes two handlers that only
 * notify a shared trigger; Start then launches the thread that runs Loop. Loop runs one Cycle per
 * wake until the context ends. Close unsubscribes, then cancels, then joins.
 */
#include "connector/internal/unit/ctrlapiunit/controller/partner_access_worker.h"

#include <utility>

#include "connector/internal/events/events.h"
#include "connector/internal/reconcile/run_one.h"
#include "pkg/logcore/context.h"
#include "pkg/syncx/thread.h"

namespace controller {

PartnerAccessWorker::PartnerAccessWorker(const eventbus::BusReader& bus,
                                         std::shared_ptr<const reconcile::Registry> registry,
                                         clocking::Clock* clock, const core::Context& ctx,
                                         logcore::Logger log)
    : registry_(std::move(registry)),
      clock_(clock != nullptr ? clock : clocking::Real()),
      log_(std::move(log)),
      trigger_(std::make_shared<chanx::Trigger>()) {
  // Cancelling this derived context stops the wait and any running pass, and the owner's
  // cancellation reaches it as well.
  auto [worker_ctx, cancel] = core::WithCancel(logcore::WithLogger(ctx, log_));
  ctx_ = std::move(worker_ctx);
  cancel_ = std::move(cancel);
  provisioned_ = eventbus::Subscribe<events::EventTenantProvisioned>(
      bus, [trigger = trigger_](const core::Context&, const events::EventTenantProvisioned&) {
        trigger->Notify();
        return core::Error();
      });
  deprovisioned_ = eventbus::Subscribe<events::EventTenantDeprovisioned>(
      bus, [trigger = trigger_](const core::Context&, const events::EventTenantDeprovisioned&) {
        trigger->Notify();
        return core::Error();
      });
}

core::Result<std::unique_ptr<PartnerAccessWorker>> PartnerAccessWorker::Start(
    const eventbus::BusReader& bus, std::shared_ptr<const reconcile::Registry> registry,
    clocking::Clock* clock, const core::Context& ctx, logcore::Logger log) {
  std::unique_ptr<PartnerAccessWorker> worker(
      new PartnerAccessWorker(bus, std::move(registry), clock, ctx, std::move(log)));
  PartnerAccessWorker* w = worker.get();
  // The thread captures a raw pointer while the unique_ptr owns the worker; the destructor's Close
  // joins the thread, so the thread never runs after the worker is gone.
  auto started = syncx::StartThread([w] { w->Loop(); });
  // Refused: the worker goes again, and with it its subscriptions.
  if (!started.ok()) return core::Wrap(started.error(), "failed to start partner access worker");
  worker->thread_ = std::move(*started);
  return worker;
}

PartnerAccessWorker::~PartnerAccessWorker() { Close(); }

void PartnerAccessWorker::Close() {
  provisioned_.Unsubscribe();
  deprovisioned_.Unsubscribe();
  // Cancel before joining: Loop's Wait and any retry Sleep end on the cancelled context, so the
  // join does not wait for the next event.
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void PartnerAccessWorker::Loop() {
  while (!trigger_->Wait(ctx_)) Cycle();
}

void PartnerAccessWorker::Cycle() {
  // Looked up on each cycle, so a registry without the reconciler ends the cycle without a log
  // line.
  auto reconciler = registry_->Get(kReconcilerName);
  if (!reconciler) return;
  for (int run = 1; run <= kMaxRuns; ++run) {
    reconcile::StepRun ran = reconcile::RunOne(ctx_, *reconciler);
    // A pass cut short by the owner's end is neither a failure nor worth a retry.
    if (ctx_.Done().Fired()) return;
    if (ran.step.status == reconcile::StepStatus::kSkipped) return;
    if (ran.error) {
      log_.Warn("partner access reconcile failed",
                {logcore::Str("reconciler", kReconcilerName), logcore::Err(ran.error)});
      return;
    }
    if (!reconcile::ResultIsIncomplete(ran.step.result)) return;
    if (run == kMaxRuns) {
      log_.Warn("partner access reconcile still incomplete after retries, will retry on next event",
                {logcore::Str("reconciler", kReconcilerName)});
      return;
    }
    log_.Warn("partner access reconcile incomplete, retrying",
              {logcore::Str("reconciler", kReconcilerName), logcore::Int("attempt", run),
               logcore::Int("max", kMaxRuns - 1)});
    // Sleep reports the end of ctx_ during the 5 s wait, and the cycle then stops without another
    // pass.
    if (clock_->Sleep(ctx_, kRetryDelay)) return;
  }
}

}  // namespace controller
