// Readers of the members of the compute service's objects: a missing or null member reads as
// the type's empty value; a member of another type throws nlohmann::json::type_error, which
// the operations turn into a decode failure of the answer.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace nova {

inline bool Present(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && !it->is_null();
}

template <class T>
T Member(const nlohmann::json& j, const char* key, T empty = T()) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return empty;
  return it->get<T>();
}

template <class T>
std::optional<T> OptionalMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// The compact JSON text of a member; `empty` when it is missing or null.
inline std::string RawMember(const nlohmann::json& j, const char* key, const char* empty = "") {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return empty;
  return it->dump();
}

// A map of text to text; values that are no text are kept as their compact JSON text.
inline std::map<std::string, std::string> TextMapMember(const nlohmann::json& j, const char* key) {
  std::map<std::string, std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_object())
    throw nlohmann::json::type_error::create(302, std::string(key) + " is not an object", &*it);
  for (const auto& [k, v] : it->items()) out[k] = v.is_string() ? v.get<std::string>() : v.dump();
  return out;
}

}  // namespace nova
