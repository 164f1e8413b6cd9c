// The factory of one agent unit: the per-registration setup (token source, cloud hub, an
// OpenStack login scoped to the connector's domain, the infrastructure record) and the agent
// unit over it, run one after the other in the unit's job.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "connector/internal/jobx/job_factory.h"
#include "connector/internal/logic/registration.h"
#include "connector/internal/unit/agentctlunit/domain.h"
#include "connector/internal/unit/agentunit/domain.h"
#include "pkg/clients/endpointmetrics/endpointmetrics.h"
#include "pkg/scribe/reason_counter.h"

namespace agentctlunit {

// The metrics of the units' cloud clients, made once by agent control and shared by all its
// units, each under its own group label (the unit id).
struct cloudMetrics {
  endpointmetrics::Metrics account_server;
  endpointmetrics::Metrics task_manager;
  // The tasks handed out that cannot be completed (tasker::NewUnreadableTasks).
  std::shared_ptr<scribe::ReasonCounter> unreadable_tasks{};
  // The usage runs that sent no report (usageunit::NewSkippedReports).
  std::shared_ptr<scribe::ReasonCounter> skipped_usage_reports{};
};

// Makes the agent unit over its domain (agentunit::NewFactory; tests put a stand-in).
using UnitFactoryFunc = std::function<jobx::JobFactory(agentunit::Domain)>;

// `ctx` whose logger is its logger's child "agent" with the field "unit-id" on every record.
core::Context unitContext(const core::Context& ctx, const std::string& unit_id);

// The unit of registration `reg`, whose client id, client secret, datacenter URL, partner id
// and RMX registration are present. A failed setup is logged "create failed" with its reason
// and returned unchanged; a failed job is logged "failed" unless it was cancelled. Everything
// the unit logs carries the unit id.
jobx::JobFactory newAgentUnitFactory(std::shared_ptr<const Domain> domain, cloudMetrics metrics,
                                     logic::Registration reg, UnitFactoryFunc new_unit);

}  // namespace agentctlunit
