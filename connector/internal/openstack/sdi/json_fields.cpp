/*
 * Reads typed members out of decoded JSON answers. Member treats a missing key and an explicit
 * null alike, so each reader returns its empty value (0 or an empty map) for either. Any other
 * value of the wrong shape throws nlohmann's type error, with the key named in the message.
 */
#include "connector/internal/openstack/sdi/json_fields.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "pkg/json_converter/parse.h"

namespace sdi {

namespace {

const nlohmann::json* Member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // A null member counts as absent, so {"x": null} reads the same as an answer without "x".
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

int64_t Int64Member(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* m = Member(obj, key);
  if (!m) return 0;
  // A number beyond 64 signed bits is refused, not wrapped: 2^64 - 1 would read as -1, which
  // the services use for "unlimited".
  std::optional<int64_t> n = m->is_number_integer() ? json_converter::ToInt64(*m) : std::nullopt;
  // Only JSON integers are taken: a float such as 1e3 or a string such as "1" is refused even
  // though its value would fit.
  if (!n) {
    throw nlohmann::json::type_error::create(
        302, std::string(key) + " must be an integer within 64 signed bits", m);
  }
  return *n;
}

std::map<std::string, std::string> TextMapMember(const nlohmann::json& obj, const char* key) {
  std::map<std::string, std::string> out;
  const nlohmann::json* m = Member(obj, key);
  if (!m) return out;
  if (!m->is_object()) {
    throw nlohmann::json::type_error::create(302, std::string(key) + " must be an object", m);
  }
  // Each value goes through TextOf, so {"m":{"a":"x","b":1}} gives a → x and b → 1, the second as
  // the JSON text of the number.
  for (const auto& [name, value] : m->items()) out[name] = TextOf(value);
  return out;
}

std::string TextOf(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace sdi
