// Agent: an agent registered with the cloud's agent manager, as its list answers it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/jsonrec/field.h"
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

// "registration_date": a string in the layout. Anything else, null included, fails the
// decoding with a text that begins "failed to parse time: ".
struct RegistrationTimeText {
  core::Error Decode(const nlohmann::json& j, RegistrationTime& out) const;
  void Encode(nlohmann::ordered_json& j, const RegistrationTime& t) const;
};

constexpr auto JsonFields(jsonrec::Tag<Tenant>) {
  return jsonrec::Fields(jsonrec::Optional("id", &Tenant::id),
                         jsonrec::Optional("name", &Tenant::name));
}

constexpr auto JsonFields(jsonrec::Tag<Unit>) {
  return jsonrec::Fields(jsonrec::Optional("name", &Unit::name));
}

constexpr auto JsonFields(jsonrec::Tag<Agent>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("id", &Agent::id), Optional("cluster_id", &Agent::cluster_id),
                         Optional("online", &Agent::online),
                         Optional("hostname", &Agent::host_name),
                         Optional("tenant", &Agent::tenant), Optional("units", &Agent::units),
                         Optional("registration_date", &Agent::registration_date)
                             .With(RegistrationTimeText{})
                             .NullIsValue());
}

constexpr auto JsonFields(jsonrec::Tag<AgentList>) {
  return jsonrec::Fields(jsonrec::Optional("items", &AgentList::items));
}

}  // namespace agent_manager
