// The codecs of lists, maps by text key and optional values, over the codec of their items.
// The caps of a field apply to the container and to the items inside it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "pkg/jsonrec/value_codec.h"

namespace jsonrec {

namespace detail {

template <class J>
core::Error CheckItems(const J& j, const Caps& caps) {
  if (caps.max_items != 0 && j.size() > caps.max_items) {
    return Failure(std::to_string(j.size()) + " items are more than " +
                   std::to_string(caps.max_items));
  }
  return {};
}

}  // namespace detail

// A JSON array; an error names the index of the item ("tags[3]").
template <class V>
struct ValueCodec<std::vector<V>> {
  template <class J>
  static core::Error Decode(const J& j, std::vector<V>& out, const Caps& caps) {
    if (!j.is_array()) return Mismatch("an array", j.type_name());
    if (core::Error err = detail::CheckItems(j, caps)) return err;
    std::vector<V> items;
    items.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      V item{};
      if (core::Error err = ValueCodec<V>::Decode(j[i], item, caps)) return AtIndex(err, i);
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  }
  template <class J>
  static void Encode(J& j, const std::vector<V>& v) {
    j = J::array();
    for (const V& item : v) {
      J e;
      ValueCodec<V>::Encode(e, item);
      j.push_back(std::move(e));
    }
  }
};

// A JSON object with any keys; an error names the key ("labels.zone").
template <class V>
struct ValueCodec<std::map<std::string, V>> {
  template <class J>
  static core::Error Decode(const J& j, std::map<std::string, V>& out, const Caps& caps) {
    if (!j.is_object()) return Mismatch("an object", j.type_name());
    if (core::Error err = detail::CheckItems(j, caps)) return err;
    std::map<std::string, V> entries;
    for (auto it = j.begin(); it != j.end(); ++it) {
      V item{};
      if (core::Error err = ValueCodec<V>::Decode(it.value(), item, caps)) {
        return AtKey(err, it.key());
      }
      entries.emplace(it.key(), std::move(item));
    }
    out = std::move(entries);
    return {};
  }
  template <class J>
  static void Encode(J& j, const std::map<std::string, V>& v) {
    j = J::object();
    for (const auto& [key, item] : v) ValueCodec<V>::Encode(j[key], item);
  }
};

// A value or null. As a record member, an unset value is left out of the JSON.
template <class V>
struct ValueCodec<std::optional<V>> {
  template <class J>
  static core::Error Decode(const J& j, std::optional<V>& out, const Caps& caps) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    V value{};
    if (core::Error err = ValueCodec<V>::Decode(j, value, caps)) return err;
    out = std::move(value);
    return {};
  }
  template <class J>
  static void Encode(J& j, const std::optional<V>& v) {
    if (v) ValueCodec<V>::Encode(j, *v);
  }
};

namespace detail {

// A list, map or optional has a codec when its items have one.
template <class V>
    struct Coded : std::bool_constant < requires {
  sizeof(ValueCodec<V>);
} > {};
template <class V>
struct Coded<std::vector<V>> : Coded<V> {};
template <class V>
struct Coded<std::map<std::string, V>> : Coded<V> {};
template <class V>
struct Coded<std::optional<V>> : Coded<V> {};

}  // namespace detail

// A type that jsonrec can read and write.
template <class V>
concept HasCodec = detail::Coded<V>::value;

}  // namespace jsonrec
