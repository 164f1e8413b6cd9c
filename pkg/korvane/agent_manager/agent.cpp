#include "pkg/korvane/agent_manager/agent.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "pkg/json_converter/fields.h"

namespace agent_manager {

using json_converter::ReadField;

void to_json(nlohmann::ordered_json& j, const Agent& a) {
  nlohmann::ordered_json units = nlohmann::ordered_json::array();
  for (const Unit& u : a.units) units.push_back({{"name", u.name}});
  j = nlohmann::ordered_json{{"id", a.id.String()}};
  if (a.cluster_id) j["cluster_id"] = a.cluster_id->String();
  j["online"] = a.online;
  j["hostname"] = a.host_name;
  j["tenant"] = {{"id", a.tenant.id}, {"name", a.tenant.name}};
  j["units"] = std::move(units);
  j["registration_date"] = FormatRegistrationTime(a.registration_date.time);
}

void from_json(const nlohmann::json& j, Agent& a) {
  json_converter::ExpectObject(j, "an agent");
  ReadField(j, "id", a.id);
  ReadField(j, "cluster_id", a.cluster_id);
  ReadField(j, "online", a.online);
  ReadField(j, "hostname", a.host_name);
  if (auto it = j.find("tenant"); it != j.end() && !it->is_null()) {
    json_converter::ExpectObject(*it, "a tenant");
    ReadField(*it, "id", a.tenant.id);
    ReadField(*it, "name", a.tenant.name);
  }
  if (auto it = j.find("units"); it != j.end() && !it->is_null()) {
    for (const auto& u : it->get_ref<const nlohmann::json::array_t&>()) {
      json_converter::ExpectObject(u, "a unit");
      Unit unit;
      ReadField(u, "name", unit.name);
      a.units.push_back(std::move(unit));
    }
  }
  // The date must be a string in the layout: anything else (null included) fails the decoding.
  if (auto it = j.find("registration_date"); it != j.end()) {
    if (!it->is_string()) {
      throw std::invalid_argument("failed to parse time: \"registration_date\" is not a string");
    }
    auto t = ParseRegistrationTime(it->get_ref<const std::string&>());
    if (!t.ok()) throw std::invalid_argument("failed to parse time: " + t.error().text());
    a.registration_date.time = *t;
  }
}

void from_json(const nlohmann::json& j, AgentList& l) {
  json_converter::ExpectObject(j, "an agent list");
  ReadField(j, "items", l.items);
}

}  // namespace agent_manager
