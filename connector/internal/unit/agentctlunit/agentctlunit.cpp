/*
 * Builds the agent-control job factory. Each creation registers one combined collector of the
 * cloud clients' metrics and builds a trigger queue shared by a gate and a restart back-off. It
 * also subscribes to registration-changed events: each event releases every back-off wait and then
 * signals the gate. The job runs a keyed reconcile over the desired agent units and tells the gate
 * when that loop starts and ends. The closer undoes the subscription, the collector registration
 * and the back-off.
 */
#include "connector/internal/unit/agentctlunit/agentctlunit.h"

#include <memory>
#include <utility>

#include "connector/internal/events/events.h"
#include "connector/internal/jobx/reconcile.h"
#include "connector/internal/unit/agentctlunit/desired.h"
#include "connector/internal/unit/agentctlunit/restart_backoff.h"
#include "connector/internal/unit/agentctlunit/trigger_gate.h"
#include "connector/internal/unit/agentunit/agentunit.h"
#include "connector/internal/unit/usageunit/domain.h"
#include "pkg/clients/accountsrv/metrics.h"
#include "pkg/clients/taskmanager/tmc/client.h"
#include "pkg/eventbus/subscription.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/scribe/composite_collector.h"
#include "pkg/tasker/listener.h"

namespace agentctlunit {

jobx::JobFactory NewFactory(Domain domain) {
  return newFactory(std::move(domain), agentunit::NewFactory);
}

jobx::JobFactory newFactory(Domain domain, UnitFactoryFunc new_unit) {
  // A shared const Domain, so every creation and every lambda below reads the same domain without
  // copying it again.
  auto d = std::make_shared<const Domain>(std::move(domain));
  return jobx::JobFactory(
      [d, new_unit = std::move(new_unit)](const core::Context&) -> core::Result<jobx::Created> {
        cloudMetrics metrics{accountsrv::NewMetrics(), tmc::NewMetrics(),
                             tasker::NewUnreadableTasks(), usageunit::NewSkippedReports()};
        std::shared_ptr<scribe::Collector> named = scribe::NamedCollector(
            "http-client-cloud",
            std::make_shared<scribe::CompositeCollector>(
                std::vector<std::shared_ptr<scribe::Collector>>{
                    metrics.account_server.Collector(), metrics.task_manager.Collector(),
                    metrics.unreadable_tasks, metrics.skipped_usage_reports}));
        d->env->Registrar().MustRegister({named});

        // The one trigger queue through which both gate signals and back-off wake-ups reach the
        // reconcile loop.
        auto trigger = std::make_shared<jobx::TriggerQueue>(1);
        auto gate = std::make_shared<triggerGate>(trigger);
        auto backoff = std::make_shared<restartBackoff>(d->clock, trigger);

        auto subscription = std::make_shared<eventbus::Subscription>(
            eventbus::Subscribe<events::EventRegistrationChanged>(
                *d->event_bus,
                [gate, backoff](const core::Context& ctx,
                                const events::EventRegistrationChanged&) -> core::Error {
                  // Released before the signal, so the reconcile that the signal starts finds
                  // every waiting key ready and retries it at once.
                  backoff->ReleaseAll();
                  gate->Signal(ctx);
                  return {};
                }));

        iox::CloseFunc closer = [d, subscription, named, backoff]() -> core::Error {
          subscription->Unsubscribe();
          ignoring::Drop(d->env->Registrar().Unregister(named),
                         "it was registered above: nothing to tell");
          backoff->Stop();
          return {};
        };

        jobx::Job loop = jobx::Reconcile().WithTrigger(trigger).For(
            desiredAgentUnits(d, std::move(metrics), backoff, new_unit));
        jobx::Job job = [loop = std::move(loop), gate](const core::Context& ctx) -> core::Error {
          gate->LoopStarted();
          // LoopEnded runs from a destructor, so it is called on every way out of loop(ctx), an
          // exception included.
          struct EndOnReturn {
            triggerGate& gate;
            ~EndOnReturn() { gate.LoopEnded(); }
          } end{*gate};
          return loop(ctx);
        };
        return jobx::Created{std::move(job), std::move(closer)};
      });
}

}  // namespace agentctlunit
