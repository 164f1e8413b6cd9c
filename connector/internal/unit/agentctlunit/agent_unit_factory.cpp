/*
 * Builds the job factory of one agent unit from a registration. Its setup step makes the agent
 * token getter, parses the datacenter URL and reads the configuration. It then opens an OpenStack
 * login scoped to the infrastructure's domain and builds the cloud hub. Finally it gives the
 * unit's domain to new_unit. The login's close is handed to the joiner. The returned factory runs
 * setup and unit serially, with logging, and every context carries the unit id.
 */
#include "connector/internal/unit/agentctlunit/agent_unit_factory.h"

#include <utility>
#include <vector>

#include "connector/internal/cloud/hub.h"
#include "connector/internal/jobx/jobxlogf/jobxlogf.h"
#include "connector/internal/jobx/setup.h"
#include "connector/internal/taskx/task_manager_factory.h"
#include "connector/internal/unit/agentctlunit/infra_info.h"
#include "connector/internal/unit/agentctlunit/unit_id.h"
#include "pkg/logcore/context.h"
#include "pkg/token/agent_scoping_getter.h"
#include "pkg/token/scope.h"
#include "pkg/urlx/url.h"

namespace agentctlunit {

core::Context unitContext(const core::Context& ctx, const std::string& unit_id) {
  logcore::Logger log =
      logcore::FromContext(ctx).Named("agent").With({logcore::Str("unit-id", unit_id)});
  return logcore::WithLogger(ctx, std::move(log));
}

jobx::JobFactory newAgentUnitFactory(std::shared_ptr<const Domain> d, cloudMetrics metrics,
                                     logic::Registration reg, UnitFactoryFunc new_unit) {
  // An absent client id gives empty text to UnitID; the header requires the id to be present.
  std::string unit_id = UnitID(reg.client_id.value_or(""));
  auto setup = [d, metrics = std::move(metrics), reg = std::move(reg), unit_id,
                new_unit = std::move(new_unit)](
                   const core::Context& ctx,
                   iox::CloseJoiner& joiner) -> core::Result<std::vector<jobx::JobFactory>> {
    // Missing id or secret fall back to empty values here, which setup does not check.
    token::AgentP p;
    p.id = reg.client_id.value_or("");
    p.secret = reg.client_secret.value_or(core::Secret());
    p.dc = reg.datacenter_url;
    // The token getter retries its requests itself; a client that retried too would multiply
    // the requests of a refused secret.
    p.client = d->hcb.WithNoRepeat().Build();
    p.domain = d->env->Config().GetCloudDNSDomain();
    p.clock = d->hcb.clock();
    core::Result<token::ScopingGetter> auth = token::NewAgentScopingGetter(p);
    // Each step returns the first failure at once, so later steps never run; only the scoped
    // login, made further down, is handed to the joiner.
    if (!auth.ok()) return auth.error();

    core::Result<urlx::URL> dc = urlx::Parse(reg.datacenter_url);
    if (!dc.ok()) return dc.error();

    core::Result<database::ZarnVeltConfiguration> cfg = fetchZarnVeltConfig(ctx, *d->db);
    if (!cfg.ok()) return cfg.error();
    // The infrastructure record combines the registration with the configuration just read.
    logic::InfraInfo info = buildInfraInfo(reg, *cfg);

    sdi::Scope scope;
    scope.domain_id = info.domain_id;
    core::Result<openstack::ScopedHub> scoped = d->openstack->Scoped(ctx, scope);
    if (!scoped.ok()) return scoped.error();
    // The joiner calls the login's close and always reports no error for it.
    joiner.Join([close = scoped->close]() -> core::Error {
      close();
      return {};
    });

    // All units share the metric sets, and each unit writes under its own group, the unit id.
    cloud::Metrics cloud_metrics{
        endpointmetrics::NewMiddleware(metrics.account_server.WithGroup(unit_id)),
        endpointmetrics::NewMiddleware(metrics.task_manager.WithGroup(unit_id))};
    // The hub's own requests use the root scope of the agent getter.
    std::shared_ptr<cloud::Hub> cloud_hub =
        cloud::NewHub(*dc, d->hcb, std::move(cloud_metrics), *auth, token::RootScope(),
                      taskx::NewTaskManagerFactory());

    agentunit::Domain unit;
    unit.env = d->env;
    unit.model = d->model;
    unit.hcb = d->hcb;
    unit.infra_info = std::move(info);
    unit.cloud_hub = std::move(cloud_hub);
    // The unit's hub reaches OpenStack through the scoped login, not through the domain's own hub.
    unit.zv_hub = d->zv_hub->WithOpenstack(scoped->hub);
    unit.db = d->db;
    unit.event_bus = d->event_bus;
    unit.clock = d->clock;
    unit.unreadable_tasks = metrics.unreadable_tasks;
    unit.skipped_usage_reports = metrics.skipped_usage_reports;
    // Setup always yields exactly one job factory, the unit's.
    return std::vector<jobx::JobFactory>{new_unit(std::move(unit))};
  };
  // SerialFactory runs setup's factories one after another; the wraps add the log lines and the
  // unit's logger to each context.
  return jobx::SetupFactory(std::move(setup), jobx::SerialFactory)
      .WrapWith({jobxlogf::Log(), jobx::MapContext([unit_id](const core::Context& ctx) {
                   return unitContext(ctx, unit_id);
                 })});
}

}  // namespace agentctlunit
