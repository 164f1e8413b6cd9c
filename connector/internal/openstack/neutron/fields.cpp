#include "connector/internal/openstack/neutron/fields.h"

#include <nlohmann/json.hpp>
#include <string>

namespace neutron {

int IntMember(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) {
    throw nlohmann::json::type_error::create(302, "object expected", &obj);
  }
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) {
    throw nlohmann::json::type_error::create(
        302, std::string("member \"") + key + "\" is not a whole number", &*it);
  }
  return it->get<int>();
}

void PutInt(nlohmann::json& obj, const char* key, int value) {
  if (value != 0) obj[key] = value;
}

void PutGivenInt(nlohmann::json& obj, const char* key, const std::optional<int>& value) {
  if (value) obj[key] = *value;
}

void QueryInt(urlx::Values& q, const char* key, int value) {
  if (value != 0) q.Set(key, std::to_string(value));
}

}  // namespace neutron
