#include "connector/internal/provisioning/va/agent_wait.h"

namespace va {

bool AgentQuery::Matches(const agent_manager::Agent& agent) const {
  if (agent.host_name != host_name) return false;
  if (known_before.count(agent.id) != 0) return false;
  if (since && agent.registration_date.time < *since) return false;
  return true;
}

}  // namespace va
