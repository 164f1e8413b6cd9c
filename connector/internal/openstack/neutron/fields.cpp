/*
 * Reads and writes whole-number members and query keys. When writing, 0 is treated as unset; when
 * reading, a missing or null member gives 0.
 */
#include "connector/internal/openstack/neutron/fields.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace neutron {

int IntMember(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) {
    throw nlohmann::json::type_error::create(302, "object expected", &obj);
  }
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  // Out of range is refused as well: cut to an int, a rate or a port would be another one.
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    if (std::in_range<int>(u)) return static_cast<int>(u);
  } else if (it->is_number_integer()) {
    const int64_t i = it->get<int64_t>();
    if (std::in_range<int>(i)) return static_cast<int>(i);
  }
  throw nlohmann::json::type_error::create(
      302, std::string("member \"") + key + "\" is not a whole number within range", &*it);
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
