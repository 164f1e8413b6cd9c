// Readers of the members of the compute service's objects: a missing or null member reads as
// the type's empty value; a member of another type throws nlohmann::json::type_error, which
// the operations turn into a decode failure of the answer. An integer member must be a whole
// number within its type's range: a fraction, an exponent form or a number out of range throws
// too, rather than being cut or converted into some other number.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace nova {

inline bool Present(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && !it->is_null();
}

// The value `v` of member `key` as T; see above for integers.
template <class T>
T ValueAs(const nlohmann::json& v, const char* key) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (std::in_range<T>(u)) return static_cast<T>(u);
    } else if (v.is_number_integer()) {
      const int64_t i = v.get<int64_t>();
      if (std::in_range<T>(i)) return static_cast<T>(i);
    }
    throw nlohmann::json::type_error::create(
        302, std::string("member \"") + key + "\" is not a whole number within range", &v);
  } else {
    return v.get<T>();
  }
}

template <class T>
T Member(const nlohmann::json& j, const char* key, T empty = T()) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return empty;
  return ValueAs<T>(*it, key);
}

template <class T>
std::optional<T> OptionalMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return ValueAs<T>(*it, key);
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
