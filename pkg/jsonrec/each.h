// A custom codec applied to the items of a list, the values of a map or the value of an
// optional: `.With(jsonrec::Each<RawText>{})` on a std::map<std::string, std::string> keeps
// every value of a JSON object as its text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/jsonrec/container_codec.h"

namespace jsonrec {

// Mirrors the ValueCodec specializations of lists, maps and optionals, but decodes and encodes
// each item with `item` instead of ValueCodec<V>; the field's caps go to the container and, when C
// takes them, to every item.
template <class C>
struct Each {
  C item{};

  template <class J, class V>
  core::Error Decode(const J& j, std::vector<V>& out, const Caps& caps) const {
    if (!j.is_array()) return Mismatch("an array", j.type_name());
    // The item count is checked before any item is decoded, so an overlong list is refused as a
    // whole: three steps against MaxItems(2) give "steps: 3 items are more than 2".
    if (core::Error err = detail::CheckItems(j, caps)) return err;
    std::vector<V> items;
    items.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      V v{};
      // The index goes in front of the item's error, giving "steps[1]: not a duration".
      if (core::Error err = DecodeItem(j[i], v, caps)) return AtIndex(err, i);
      items.push_back(std::move(v));
    }
    out = std::move(items);
    return {};
  }
  template <class J, class V>
  core::Error Decode(const J& j, std::map<std::string, V>& out, const Caps& caps) const {
    if (!j.is_object()) return Mismatch("an object", j.type_name());
    if (core::Error err = detail::CheckItems(j, caps)) return err;
    std::map<std::string, V> entries;
    for (auto it = j.begin(); it != j.end(); ++it) {
      V v{};
      if (core::Error err = DecodeItem(it.value(), v, caps)) return AtKey(err, it.key());
      entries.emplace(it.key(), std::move(v));
    }
    out = std::move(entries);
    return {};
  }
  // No null check: a null reaches here only when the field sets NullIsValue, since DecodeField
  // treats it as missing otherwise.
  template <class J, class V>
  core::Error Decode(const J& j, std::optional<V>& out, const Caps& caps) const {
    V v{};
    if (core::Error err = DecodeItem(j, v, caps)) return err;
    out = std::move(v);
    return {};
  }

  template <class J, class V>
  void Encode(J& j, const std::vector<V>& v) const {
    j = J::array();
    for (const V& x : v) {
      J e;
      item.Encode(e, x);
      j.push_back(std::move(e));
    }
  }
  template <class J, class V>
  void Encode(J& j, const std::map<std::string, V>& v) const {
    j = J::object();
    for (const auto& [key, x] : v) item.Encode(j[key], x);
  }
  template <class J, class V>
  void Encode(J& j, const std::optional<V>& v) const {
    if (v) item.Encode(j, *v);
  }

 private:
  // SecondsText, for one, has no caps parameter, so it is called without them and max_len never
  // reaches it.
  template <class J, class V>
  core::Error DecodeItem(const J& j, V& out, const Caps& caps) const {
    if constexpr (requires { item.Decode(j, out, caps); }) {
      return item.Decode(j, out, caps);
    } else {
      return item.Decode(j, out);
    }
  }
};

}  // namespace jsonrec
