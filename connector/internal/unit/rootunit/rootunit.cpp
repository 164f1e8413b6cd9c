#include "connector/internal/unit/rootunit/rootunit.h"

#include <fmt/format.h>

#include <thread>

#include "connector/internal/httpcl/metrics.h"
#include "connector/internal/jobx/setup.h"
#include "connector/internal/jobx/stack.h"
#include "connector/internal/unit/agentctlunit/agentctlunit.h"
#include "connector/internal/unit/ctrlapiunit/ctrlapiunit.h"
#include "connector/internal/unit/metricsunit/basic_collector_set.h"
#include "connector/internal/unit/rootunit/setup_database.h"
#include "connector/internal/unit/rootunit/setup_zarn_velt.h"
#include "connector/internal/zvchttp/client_builder.h"
#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/scribe/composite_collector.h"

namespace rootunit {

namespace {

std::vector<jobx::JobFactory> Children(ctrlapiunit::Domain ctrl, agentctlunit::Domain agentctl) {
  return {ctrlapiunit::NewFactory(std::move(ctrl)), agentctlunit::NewFactory(std::move(agentctl))};
}

// A closer that unregisters `c`.
iox::CloseFunc UnregisterCloser(std::shared_ptr<const unitenv::Env> env,
                                std::shared_ptr<scribe::Collector> c) {
  return [env = std::move(env), c = std::move(c)]() -> core::Error {
    env->Registrar().Unregister(c);
    return {};
  };
}

}  // namespace

std::string UserAgent(const exe::Info& info) {
  return fmt::format("{}/{}+{}", info.name, info.version, info.build_number);
}

jobx::JobFactory NewFactory(std::shared_ptr<const unitenv::Env> env) {
  return newFactory(std::move(env), Children);
}

jobx::JobFactory newFactory(std::shared_ptr<const unitenv::Env> env, ChildrenFunc children) {
  auto setup = [env = std::move(env), children = std::move(children)](
                   const core::Context& ctx,
                   iox::CloseJoiner& joiner) -> core::Result<std::vector<jobx::JobFactory>> {
    const config::Config& cfg = env->Config();

    auto collectors = metricsunit::NewBasicCollectorSet(cfg.metrics.namespace_, env->ExeInfo());
    env->Registrar().MustRegister({collectors});
    joiner.Join(UnregisterCloser(env, collectors));

    // The database (connection, migrations, key check) and the cluster login need nothing of
    // each other: the database is set up on a thread of its own while this one logs in, so the
    // start waits for the longer of the two instead of their sum. A failed database ends the
    // login early; a failed login lets the database finish and closes it.
    auto [login_ctx, end_login] = core::WithCancel(ctx);
    core::Result<DatabaseSetup> db = core::New("database not set up");
    std::jthread db_setup([&db, &ctx, &cfg, end_login = end_login] {
      db = SetupDatabase(ctx, cfg);
      if (!db.ok()) end_login();
    });

    std::shared_ptr<httpcl::Metrics> client_metrics = httpcl::NewMetrics();
    auto named = scribe::NamedCollector("http-client", client_metrics);
    env->Registrar().MustRegister({named});

    // The outbound clients time their calls, tries and back-offs on the real clock.
    httpcx::ClientBuilder hcb =
        zvchttp::NewClientBuilder(cfg, UserAgent(env->ExeInfo()), clocking::Real());

    std::shared_ptr<eventbus::Bus> bus = eventbus::New();

    auto zv = setupZarnVelt(login_ctx, *env, client_metrics, hcb);
    db_setup.join();

    // Closed in this order, as when the steps ran one after the other.
    if (db.ok()) joiner.Join(db->closer);
    joiner.Join(UnregisterCloser(env, named));
    if (zv.ok()) {
      joiner.Join([close = zv->close]() -> core::Error {
        close();
        return {};
      });
    }
    if (!db.ok()) return core::Wrap(db.error(), "failed to set up database");
    // Its error names the failed step already.
    if (!zv.ok()) return zv.error();

    // Each child owns its record, filled in the order its things were created here.
    ctrlapiunit::Domain ctrl;
    ctrl.env = env;
    ctrl.hcb = hcb;
    ctrl.event_bus = bus;
    ctrl.model = db->model;
    ctrl.config_store =
        std::shared_ptr<database::ZarnVeltConfigStore>(db->db, &db->db->ZarnVeltConfigStore());
    ctrl.db = db->db;
    ctrl.zv_hub = zv->hub;
    agentctlunit::Domain agentctl;
    agentctl.env = env;
    agentctl.hcb = hcb;
    agentctl.zv_hub = zv->hub;
    agentctl.event_bus = bus;
    agentctl.model = db->model;
    agentctl.db = db->db;
    agentctl.openstack = zv->hub->Openstack();
    agentctl.clock = clocking::Real();
    return children(std::move(ctrl), std::move(agentctl));
  };
  return jobx::SetupFactory(setup, jobx::Stack());
}

}  // namespace rootunit
