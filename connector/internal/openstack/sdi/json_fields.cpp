#include "connector/internal/openstack/sdi/json_fields.h"

#include <nlohmann/json.hpp>

namespace sdi {

namespace {

const nlohmann::json* Member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

int64_t Int64Member(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* m = Member(obj, key);
  if (!m) return 0;
  if (!m->is_number_integer()) {
    throw nlohmann::json::type_error::create(302, std::string(key) + " must be an integer", m);
  }
  return m->get<int64_t>();
}

std::map<std::string, std::string> TextMapMember(const nlohmann::json& obj, const char* key) {
  std::map<std::string, std::string> out;
  const nlohmann::json* m = Member(obj, key);
  if (!m) return out;
  if (!m->is_object()) {
    throw nlohmann::json::type_error::create(302, std::string(key) + " must be an object", m);
  }
  for (const auto& [name, value] : m->items()) out[name] = TextOf(value);
  return out;
}

std::string TextOf(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace sdi
