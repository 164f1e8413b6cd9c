// Agent: an agent registered with the cloud's agent manager, as its list answers it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/korvane/agent_manager/registration_time.h"
#include "pkg/uuidx/uuid.h"

namespace agent_manager {

struct Tenant {
  std::string id;    // "id"
  std::string name;  // "name"
  friend bool operator==(const Tenant&, const Tenant&) = default;
};

struct Unit {
  std::string name;  // "name"
  friend bool operator==(const Unit&, const Unit&) = default;
};

struct Agent {
  uuidx::UUID id;                         // "id"
  std::optional<uuidx::UUID> cluster_id;  // "cluster_id"
  bool online = false;                    // "online"
  std::string host_name;                  // "hostname"
  Tenant tenant;                          // "tenant"
  std::vector<Unit> units;                // "units"
  RegistrationTime registration_date;     // "registration_date", a string in the layout
  friend bool operator==(const Agent&, const Agent&) = default;
};

// The list answer: {"items": [...]}.
struct AgentList {
  std::vector<Agent> items;
};

void to_json(nlohmann::ordered_json& j, const Agent& a);
void from_json(const nlohmann::json& j, Agent& a);
void from_json(const nlohmann::json& j, AgentList& l);

}  // namespace agent_manager
