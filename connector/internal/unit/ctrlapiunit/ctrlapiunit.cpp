#include "connector/internal/unit/ctrlapiunit/ctrlapiunit.h"

#include "connector/internal/jobs/scheduler.h"
#include "connector/internal/jobx/setup.h"
#include "connector/internal/jobx/stack.h"
#include "connector/internal/reconcile/history.h"
#include "connector/internal/unit/ctrlapiunit/boot_reconcile.h"
#include "connector/internal/unit/ctrlapiunit/controller/client_factories.h"
#include "connector/internal/unit/ctrlapiunit/controller/client_metrics.h"
#include "connector/internal/unit/ctrlapiunit/controller/configuration_controller.h"
#include "connector/internal/unit/ctrlapiunit/controller/partner_access_worker.h"
#include "connector/internal/unit/ctrlapiunit/controller/registration_controller.h"
#include "connector/internal/unit/ctrlapiunit/controller/user_info_controller.h"
#include "connector/internal/unit/ctrlapiunit/rest.h"
#include "connector/internal/unit/ctrlapiunit/server.h"
#include "connector/internal/unit/ctrlapiunit/stale_registrations.h"
#include "pkg/clocking/clock.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/logcore/context.h"
#include "pkg/scribe/composite_collector.h"

namespace ctrlapiunit {

jobx::JobFactory NewFactory(Domain domain) {
  auto d = std::make_shared<const Domain>(std::move(domain));
  auto setup = [d](const core::Context& ctx,
                   iox::CloseJoiner& joiner) -> core::Result<std::vector<jobx::JobFactory>> {
    const exe::Info info = d->env->ExeInfo();
    auto app = app_info::New(info.name, info.version, info.build_number);
    if (!app.ok()) return core::Wrap(app.error(), "failed to create app info");

    std::shared_ptr<controller::ClientMetrics> metrics = controller::NewClientMetrics();
    auto named_metrics = scribe::NamedCollector("http-client-ctrl", metrics);
    d->env->Registrar().MustRegister({named_metrics});
    joiner.Join([d, named_metrics]() -> core::Error {
      ignoring::Drop(d->env->Registrar().Unregister(named_metrics),
                     "it was registered above: nothing to tell");
      return {};
    });

    const config::Duration stop_wait = d->env->Config().testing.job_stop_wait;
    auto scheduler = stop_wait.count() > 0 ? core::Result<std::shared_ptr<jobs::Scheduler>>(
                                                 std::make_shared<jobs::Scheduler>(stop_wait))
                                           : jobs::NewScheduler();
    if (!scheduler.ok()) return core::Wrap(scheduler.error(), "failed to create scheduler");
    joiner.Join([s = *scheduler]() { return s->Stop(); });

    controller::Domain cd;
    cd.app = *app;
    cd.env = d->env;
    cd.hcb = d->hcb;
    cd.event_bus = d->event_bus;
    cd.registrations = d->model->Registrations();
    cd.scheduler = *scheduler;
    cd.config_store = d->config_store;
    cd.db = d->db;
    cd.zv_hub = d->zv_hub;
    cd.metrics = metrics;

    // The outbound clients of the controllers and the reconcilers, one set per operation.
    kpx_client::StorageClientOptions panel;
    if (!cd.env->Config().testing.panel_port.empty()) {
      panel.port = cd.env->Config().testing.panel_port;
    }
    reconcile::Factories factories =
        controller::NewReconcileFactories(std::make_shared<const controller::ClientFactories>(
            cd.env, cd.hcb, metrics, cd.app, panel));
    auto registered = cd.registrations->ListByStatus(ctx, {logic::RegistrationStatus::kRegistered});
    if (!registered.ok()) {
      return core::Wrap(registered.error(), "failed to list registrations for IDP parser setup");
    }
    auto user_info = controller::NewUserInfoController(ctx, cd, *registered, metrics);
    if (!user_info.ok())
      return core::Wrap(user_info.error(), "failed to create user info controller");
    auto r = std::make_shared<rest>();
    r->user_info_controller = *user_info;
    r->registration_controller = controller::NewRegistrationController(cd, factories);
    r->configuration_controller = controller::NewConfigurationController(cd);
    std::shared_ptr<const reconcile::Registry> registry = r->registration_controller->Reconcilers();
    std::shared_ptr<reconcile::HistoryRepo> history = reconcile::NewHistoryRepo(d->db);

    const std::string socket = d->env->Config().connector_ctl.socket;
    const std::vector<route> routes = createRoutingTable(r);
    jobx::JobFactory server =
        jobx::JobFactory::Fn([d, socket, routes, registry, sched = *scheduler,
                              rc = r->registration_controller](
                                 const core::Context& ctx) -> core::Result<jobx::Created> {
          auto created =
              newServerOnUnixSocket(socket, routes, d->env->Registrar(), logcore::FromContext(ctx));
          if (!created.ok()) return created.error();
          // Only rows whose flow lease has ended are failed: a flow that another daemon on the
          // same database runs renews its lease and keeps its row.
          if (core::Error err = failInterruptedRegistrations(ctx, *d->db)) {
            ignoring::Drop(created->closer(), "the start failed already; that error is returned");
            return err;
          }
          // The named jobs and the partner-access worker run under the running unit's context
          // and logger, the server job's: the unit's end stops them.
          created->job = [d, registry, sched, rc,
                          serve = std::move(created->job)](const core::Context& ctx) {
            // A process at its thread limit refuses the worker: the unit ends with that refusal
            // (its closers run), as a unit whose start fails, and serves nothing without it.
            auto worker = controller::PartnerAccessWorker::Start(*d->event_bus, registry, nullptr,
                                                                 ctx, logcore::FromContext(ctx));
            if (!worker.ok()) {
              logcore::FromContext(ctx).Error("failed to start partner access worker",
                                              {logcore::Err(worker.error())});
              return worker.error();
            }
            sched->Start(ctx);
            // Flows of another process on the database, running at the start or started since,
            // may die with it: their rows are failed once their lease ends. The unit's clock is
            // its clients' one.
            core::Error err =
                sched->OnceNowFn("interrupted-registrations-watch", [d](const core::Context& ctx) {
                  return watchInterruptedRegistrations(ctx, *d->db, d->hcb.clock());
                });
            if (err) {
              logcore::FromContext(ctx).Warn("failed to watch for interrupted registrations",
                                             {logcore::Err(err)});
            }
            // Deletions that a stop, a crash or a failure cut are finished: their rows stay
            // unregistered until ZVMS has withdrawn the registration.
            err = sched->OnceNowFn("interrupted-deletions", [rc](const core::Context& ctx) {
              return rc->FinishDeletions(ctx);
            });
            if (err) {
              logcore::FromContext(ctx).Warn("failed to finish interrupted deletions",
                                             {logcore::Err(err)});
            }
            err = serve(ctx);
            (*worker)->Close();
            return err;
          };
          return created;
        });
    return std::vector<jobx::JobFactory>{std::move(server),
                                         jobx::ToFactory(newBootReconcileJob(registry, history))};
  };
  return jobx::SetupFactory(setup, jobx::Parallel());
}

}  // namespace ctrlapiunit
