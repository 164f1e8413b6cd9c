// AgentManager: the client of the cloud's agent management server: list the agents that match
// a filter, delete agents. Built over an http_client::Client whose own authorization supplies
// the token; every call takes the caller's context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/clients/http_client/http_client.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/korvane/agent_manager/agent.h"
#include "pkg/uuidx/uuid.h"

namespace agent_manager {

// "communication error": a delete answered 500.
extern const core::Error kAgentManagerCommunication;

// Every filter is optional; those set become query parameters.
struct ListAgentParams {
  std::optional<std::string> tenant_id;   // "tenant_id"
  std::optional<uuidx::UUID> agent_id;    // "id"
  std::optional<uuidx::UUID> cluster_id;  // "cluster_id"
  std::optional<bool> online;             // "online"
  std::optional<std::string> unit_name;   // "unit"
  std::optional<std::string> hostname;    // "hostname"
};

class AgentManager {
 public:
  virtual ~AgentManager() = default;

  // DELETE <base>/api/agent_manager/v2/agents?force=..&id=..&unregister=..; an empty list
  // sends nothing (the service would read it as "every agent"). A 500 answer gives
  // "communication error: <REST error>" matching kAgentManagerCommunication; other failures
  // "failed to delete agents: <REST error>".
  virtual core::Error DeleteAgents(const core::Context& ctx, const std::vector<uuidx::UUID>& ids,
                                   bool unregister, bool force) const = 0;

  // GET <base>/api/agent_manager/v2/agents with the filters; the items in answer order.
  // Errors: "failed to list available agents: <REST error>".
  virtual core::Result<std::vector<Agent>> ListAgents(const core::Context& ctx,
                                                      const ListAgentParams& params) const = 0;
};

using AgentManagerPtr = std::shared_ptr<const AgentManager>;

AgentManagerPtr NewHTTPClient(std::string base_url, http_client::ClientPtr transport);

}  // namespace agent_manager
