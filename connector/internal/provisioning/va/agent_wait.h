// The wait for the new appliance's agent in the cloud's agent manager, and the clean-up of
// that appliance's agents after a failed deployment.
//
// A tenant's appliance always has the same VM name, so an older appliance of the tenant (one
// that was replaced, or whose clean-up failed) may still be listed as online under the same
// personal tenant and host name. Only an agent that was not there when this deployment began
// counts as the new appliance's.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/korvane/agent_manager/agent_manager.h"
#include "pkg/uuidx/uuid.h"

namespace va {

// Which agents belong to the appliance of this deployment.
struct AgentQuery {
  // The new VM's name, which its agent reports as its host name.
  std::string host_name;
  // The agents of the personal tenant listed when this deployment began: never the new one.
  std::set<uuidx::UUID> known_before;
  // When this deployment began; an agent registered earlier is an older one. Unset: the
  // registration time is not looked at.
  std::optional<core::TimePoint> since;

  bool Matches(const agent_manager::Agent& agent) const;
};

// Whether an agent's reported host name is the appliance VM's: the same name in any letters'
// case, alone or qualified with a domain ("zv-va-<uuid>.novalocal").
bool sameHost(std::string_view reported, std::string_view vm_name);

// The list filter of the personal tenant's agents.
agent_manager::ListAgentParams tenantFilter(const std::string& personal_tenant_id);

// Polls the personal tenant's agents (at once, then every 5 s) until an online agent of the
// new appliance is listed, warning every 240 s; fails with "agent for personal tenant %q not
// registered in HJQ within timeout: %w" when the context ends first.
core::Error checkAgentRegistration(const core::Context& ctx, const agent_manager::AgentManager& am,
                                   const std::string& personal_tenant_id, const AgentQuery& query,
                                   clocking::Clock* clock);

// Unregisters the new appliance's agents (online or not) after a failed deployment; agents of
// other appliances are left alone. Never fails: problems are logged.
void cleanupHJQAgent(const core::Context& ctx, const agent_manager::AgentManager& am,
                     const std::string& personal_tenant_id, const AgentQuery& query);

}  // namespace va
