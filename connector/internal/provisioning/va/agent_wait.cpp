/*
 * Decides which listed agents belong to the appliance this deployment made, and uses that test
 * both to wait for one to come online and to unregister them after a failure. AgentQuery::Matches
 * combines the host-name test, the agents listed at the start and the start time.
 * checkAgentRegistration lists the personal tenant's agents on the given clock until a match is
 * online. cleanupHJQAgent lists once and deletes every match in a single call.
 */
#include "connector/internal/provisioning/va/agent_wait.h"

#include <chrono>
#include <string_view>

#include "pkg/errorx/errorx.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"

namespace va {
namespace {

// The pause between listings; the first listing runs at once, before any pause.
constexpr auto kPollInterval = std::chrono::seconds(5);
// The first warning falls due this long after the first listing, and each later one a further step
// on, so a poll warns at most once.
constexpr auto kWarnInterval = std::chrono::seconds(240);
// The agent manager stamps registrations with its own clock; a little skew is allowed.
constexpr auto kClockSkew = std::chrono::minutes(5);

}  // namespace

agent_manager::ListAgentParams tenantFilter(const std::string& personal_tenant_id) {
  agent_manager::ListAgentParams p;
  p.tenant_id = personal_tenant_id;
  return p;
}

bool sameHost(std::string_view reported, std::string_view vm_name) {
  // A longer name with a dot right after the VM name's length is cut to that length. So
  // "zv-va-t.novalocal" compares as "zv-va-t", while "zv-va-tt" keeps its extra letter and fails.
  if (reported.size() > vm_name.size() && reported[vm_name.size()] == '.') {
    reported = reported.substr(0, vm_name.size());
  }
  return strx::EqualFold(reported, vm_name);
}

bool AgentQuery::Matches(const agent_manager::Agent& agent) const {
  if (!sameHost(agent.host_name, host_name)) return false;
  if (known_before.count(agent.id) != 0) return false;
  // An agent without a registration date is judged by the listing alone: not listed before
  // the VM was made, it is the new one's.
  const bool dated = agent.registration_date.time != core::TimePoint();
  // With the skew at five minutes, an agent dated one minute before since still matches and one
  // dated two hours before does not. An undated agent, or a query with since unset, skips this
  // test.
  if (since && dated && agent.registration_date.time < *since - kClockSkew) return false;
  return true;
}

core::Error checkAgentRegistration(const core::Context& ctx, const agent_manager::AgentManager& am,
                                   const std::string& personal_tenant_id, const AgentQuery& query,
                                   clocking::Clock* clock) {
  const logcore::Logger log = logcore::FromContext(ctx);
  log.Info("waiting for VA agent registration in HJQ",
           {logcore::Str("personal-tenant-id", personal_tenant_id)});
  // Set once any matching agent was listed offline; it only chooses the wording of the warning.
  bool agent_seen = false;
  auto poll = [&]() -> bool {
    auto agents = am.ListAgents(ctx, tenantFilter(personal_tenant_id));
    // A failed listing is tried again at the next poll.
    if (!agents.ok()) return false;
    for (const agent_manager::Agent& a : *agents) {
      if (!query.Matches(a)) continue;
      if (a.online) {
        log.Info("VA agent registered in HJQ", {logcore::Str("hostname", a.host_name)});
        // The first online match ends the wait; later entries in the listing are not looked at.
        return true;
      }
      agent_seen = true;
    }
    return false;
  };
  if (poll()) return {};
  clocking::Time next_warning = clock->Now() + kWarnInterval;
  for (;;) {
    // Sleep fails when ctx ends, usually at the caller's timeout. The context's own error is
    // wrapped in preference to the sleep's, so a deadline reads as one.
    if (core::Error err = clock->Sleep(ctx, kPollInterval)) {
      return errorx::WrapWithStack(
          ctx.Err() ? ctx.Err() : err,
          fmt::format("agent for personal tenant {} not registered in HJQ within timeout",
                      strx::Quote(personal_tenant_id)));
    }
    if (clock->Now() >= next_warning) {
      log.Warn(agent_seen ? "still waiting for VA agent to come online"
                          : "still waiting for VA agent registration in HJQ",
               {logcore::Str("personal-tenant-id", personal_tenant_id)});
      // Moved on by a fixed step, not from now, so the warnings stay on a steady grid after a slow
      // poll.
      next_warning += kWarnInterval;
    }
    if (poll()) return {};
  }
}

void cleanupHJQAgent(const core::Context& ctx, const agent_manager::AgentManager& am,
                     const std::string& personal_tenant_id, const AgentQuery& query) {
  const logcore::Logger log = logcore::FromContext(ctx);
  auto agents = am.ListAgents(ctx, tenantFilter(personal_tenant_id));
  // A failed listing leaves every agent registered; the caller is never told.
  if (!agents.ok()) {
    log.Warn(
        "failed to list agents for cleanup",
        {logcore::Str("personal-tenant-id", personal_tenant_id), logcore::Err(agents.error())});
    return;
  }
  std::vector<uuidx::UUID> ids;
  for (const agent_manager::Agent& a : *agents) {
    // Only this appliance's agents: those of older appliances are not this deployment's.
    if (query.Matches(a)) ids.push_back(a.id);
  }
  if (ids.empty()) {
    log.Info("no HJQ agent found to clean up",
             {logcore::Str("personal-tenant-id", personal_tenant_id)});
    return;
  }
  log.Info("unregistering VA agents from HJQ after deployment failure",
           {logcore::Str("personal-tenant-id", personal_tenant_id),
            logcore::Int("count", static_cast<int64_t>(ids.size()))});
  // One call covers all matches, offline ones too. A failure is only logged, and the deployment's
  // own error stays what the caller returns.
  if (core::Error err = am.DeleteAgents(ctx, ids, /*unregister=*/true, /*force=*/true)) {
    log.Error("failed to unregister VA agents from HJQ",
              {logcore::Str("personal-tenant-id", personal_tenant_id), logcore::Err(err)});
  }
}

}  // namespace va
