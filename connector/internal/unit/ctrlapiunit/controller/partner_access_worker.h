// PartnerAccessWorker: runs the partner-access reconciler again after a tenant has been
// provisioned or deprovisioned, so that partner groups follow the tenants without a restart.
//
// The tenant events only wake it, through a trigger with room for one: a handler never waits
// and never fails, and any number of events during a cycle start exactly one more cycle. A
// cycle runs the reconciler through reconcile::RunOne (so it never overlaps a pass started by
// the boot run or a route) up to 4 times, 5 s apart, while the result reports work left; a
// failed pass waits for the next event, and a pass skipped because the connector's domain does
// not exist yet (or the reconciler is not in this build) ends the cycle quietly.
//
// It runs on the owner's context and logger, so its lines and the reconciler's reach the
// daemon's log and the owner's end stops it; Close (or the destructor) also stops it, undoes
// the subscriptions and joins the thread. A process at its thread limit refuses the worker's
// thread: Start then returns that refusal and leaves nothing subscribed.
//
//   auto worker = controller::PartnerAccessWorker::Start(d.event_bus, registry, clock, ctx,
//                                                        logger);
//   if (!worker.ok()) return worker.error();
//   ...
//   (*worker)->Close();  // in the owner's closer
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "connector/internal/reconcile/registry.h"
#include "pkg/chanx/trigger.h"
#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/eventbus/bus.h"
#include "pkg/eventbus/subscription.h"
#include "pkg/logcore/logger.h"

namespace controller {

class PartnerAccessWorker {
 public:
  // The reconciler the worker runs.
  static constexpr char kReconcilerName[] = "partner-access";
  // Passes of one cycle: the first run and at most 3 retries.
  static constexpr int kMaxRuns = 4;
  static constexpr std::chrono::seconds kRetryDelay{5};

  // Subscribes to the tenant events of `bus` and starts the worker thread. `registry` is read
  // at each cycle (a registry without the reconciler makes the cycle end at once). `clock`
  // measures the delay between runs and must outlive the worker (nullptr: the real clock).
  // Error: "failed to start partner access worker: failed to start thread: <reason>", which is
  // syncx::kThreadUnavailable.
  static core::Result<std::unique_ptr<PartnerAccessWorker>> Start(
      const eventbus::BusReader& bus, std::shared_ptr<const reconcile::Registry> registry,
      clocking::Clock* clock, const core::Context& ctx, logcore::Logger log);
  ~PartnerAccessWorker();
  PartnerAccessWorker(const PartnerAccessWorker&) = delete;
  PartnerAccessWorker& operator=(const PartnerAccessWorker&) = delete;

  // Undoes the subscriptions, ends the running pass's context and the wait, and joins the
  // thread. Later calls do nothing.
  void Close();

 private:
  PartnerAccessWorker(const eventbus::BusReader& bus,
                      std::shared_ptr<const reconcile::Registry> registry, clocking::Clock* clock,
                      const core::Context& ctx, logcore::Logger log);
  void Loop();
  void Cycle();

  std::shared_ptr<const reconcile::Registry> registry_;
  clocking::Clock* clock_;
  logcore::Logger log_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  // Shared with the handlers, which may still be running inside a publisher's call while the
  // subscriptions are undone.
  std::shared_ptr<chanx::Trigger> trigger_;
  eventbus::Subscription provisioned_;
  eventbus::Subscription deprovisioned_;
  std::thread thread_;
};

}  // namespace controller
