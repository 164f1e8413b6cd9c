// Decoding, encoding and comparing wire records by their field tables (field.h). Include this
// header only in the .cpp that decodes or encodes: it brings in the full JSON library.
//
//   auto link = jsonrec::Decode<Link>(body);      // core::Result<Link>
//   if (!link.ok()) return core::Wrap(link.error(), "failed to decode link");
//   nlohmann::ordered_json j = jsonrec::Encode(*link);
//
// A decoding error names the path of keys to the value ("links[2].self: expected a string,
// got number"); unknown keys are ignored; nothing throws across these functions.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "pkg/core/result.h"
#include "pkg/json_converter/parse.h"
#include "pkg/jsonrec/container_codec.h"
#include "pkg/jsonrec/each.h"
#include "pkg/jsonrec/field.h"
#include "pkg/jsonrec/raw_text.h"
#include "pkg/jsonrec/value_codec.h"

namespace jsonrec {

template <Record T>
bool Equal(const T& a, const T& b);

namespace detail {

template <class T, class M, class C>
constexpr auto CodecOf(const Field<T, M, C>& f) {
  if constexpr (std::same_as<C, Auto>) {
    return ValueCodec<M>{};
  } else {
    return f.codec;
  }
}

template <class Codec, class J, class M>
core::Error DecodeWith(const Codec& c, const J& j, M& out, const Caps& caps) {
  if constexpr (requires { c.Decode(j, out, caps); }) {
    return c.Decode(j, out, caps);
  } else {
    return c.Decode(j, out);
  }
}

template <class V>
bool IsEmpty(const V& v) {
  if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();  // texts, containers, secrets, a null or empty JSON value
  } else if constexpr (std::equality_comparable<V> && std::default_initializable<V>) {
    return v == V{};  // numbers, false, the nil UUID, the epoch, a default record
  } else {
    return false;
  }
}

// Equal values of a member: records by their tables, containers item by item.
template <class V>
bool Same(const V& a, const V& b) {
  if constexpr (Record<V>) {
    return Equal(a, b);
  } else if constexpr (nlohmann::detail::is_basic_json<V>::value) {
    return a == b;
  } else if constexpr (requires {
                         a.has_value();
                         *a;
                       }) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || Same(*a, *b);
  } else if constexpr (requires {
                         a.size();
                         a.begin();
                       } &&
                       !std::same_as<V, std::string>) {
    if (a.size() != b.size()) return false;
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
      if constexpr (requires {
                      ia->first;
                      ia->second;
                    }) {
        if (ia->first != ib->first || !Same(ia->second, ib->second)) return false;
      } else {
        if (!Same(*ia, *ib)) return false;
      }
    }
    return true;
  } else {
    return a == b;
  }
}

template <class J, class T, class M, class C>
core::Error DecodeField(const J& j, const Field<T, M, C>& f, T& out) {
  auto it = j.find(f.key);
  if (it == j.end() || (it->is_null() && !f.null_is_value)) {
    if (f.rule != Rule::kRequired) return {};
    return AtKey(Failure(it == j.end() ? "required key is missing" : "required value is null"),
                 f.key);
  }
  return AtKey(DecodeWith(CodecOf(f), *it, out.*f.member, f.caps), f.key);
}

// An object kept as a list of its entries in the order written (the ordered JSON): an entry
// can be put at its end and written in place.
template <class J>
concept AppendableObject = requires(typename J::object_t& o) {
  o.reserve(std::size_t{1});
  o.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::string_view{}),
                 std::forward_as_tuple());
};

// True when no two fields of the table share a key.
template <class Table>
constexpr bool KeysUnique(const Table& table) {
  return std::apply(
      [](const auto&... f) {
        const std::array<std::string_view, sizeof...(f)> keys{f.key...};
        for (std::size_t a = 0; a < keys.size(); ++a) {
          for (std::size_t b = a + 1; b < keys.size(); ++b) {
            if (keys[a] == keys[b]) return false;
          }
        }
        return true;
      },
      table);
}

// kAppend: the keys of the table are unique and the object appendable, so the field goes at
// the end of the object without a search for its key (an assignment by key looks through every
// entry before it) and is written in place.
template <bool kAppend, class J, class T, class M, class C>
void EncodeField(J& j, const Field<T, M, C>& f, const T& in) {
  const M& value = in.*f.member;
  if constexpr (requires { value.has_value(); }) {
    if (!value.has_value() && !f.null_is_value) return;
  }
  if (f.rule == Rule::kOmitEmpty && IsEmpty(value)) return;
  if constexpr (kAppend) {
    J& slot = j.template get_ref<typename J::object_t&>()
                  .emplace_back(std::piecewise_construct, std::forward_as_tuple(f.key),
                                std::forward_as_tuple())
                  .second;
    CodecOf(f).Encode(slot, value);
  } else {
    J slot;
    CodecOf(f).Encode(slot, value);
    j[std::string(f.key)] = std::move(slot);
  }
}

}  // namespace detail

// Reads the JSON object `j` into `out` field by field, by the table of T. For a codec that
// does more than its table (a record of two dialects); others use Decode.
template <Record T, class J>
core::Error DecodeFields(const J& j, T& out) {
  if (!j.is_object()) return Mismatch("an object", j.type_name());
  core::Error err;
  std::apply([&](const auto&... f) { ((err = detail::DecodeField(j, f, out)).ok() && ...); },
             JsonFields(Tag<T>{}));
  return err;
}

// Writes `in` into `j` as an object, by the table of T.
template <Record T, class J>
void EncodeFields(J& j, const T& in) {
  j = J::object();
  const auto table = JsonFields(Tag<T>{});
  if constexpr (detail::AppendableObject<J>) {
    // A table whose keys repeat keeps writing by key: the last value written wins.
    static const bool unique = detail::KeysUnique(table);
    if (unique) {
      j.template get_ref<typename J::object_t&>().reserve(
          std::tuple_size_v<std::remove_const_t<decltype(table)>>);
      std::apply([&](const auto&... f) { (detail::EncodeField<true>(j, f, in), ...); }, table);
      return;
    }
  }
  std::apply([&](const auto&... f) { (detail::EncodeField<false>(j, f, in), ...); }, table);
}

// A record: a JSON object read field by field into the member it names.
template <Record T>
struct ValueCodec<T> {
  template <class J>
  static core::Error Decode(const J& j, T& out, const Caps& = {}) {
    return DecodeFields(j, out);
  }
  template <class J>
  static void Encode(J& j, const T& in) {
    EncodeFields(j, in);
  }
};

// Reads `j` into `out`: members whose values are missing (and not required) keep what they
// held. On an error, `out` may hold part of the values.
template <HasCodec T, class J>
core::Error DecodeInto(const J& j, T& out) {
  try {
    return ValueCodec<T>::Decode(j, out, Caps{});
  } catch (const nlohmann::json::exception& ex) {  // a custom codec's JSON call
    return Failure(json_converter::ExceptionText(ex));
  }
}

// A new value read from `j`: missing values keep the members' defaults.
template <HasCodec T, class J>
core::Result<T> Decode(const J& j) {
  T out{};
  if (core::Error err = DecodeInto(j, out)) return err;
  return out;
}

// The JSON of `value`; with the default ordered JSON, keys come in the order of the table.
template <class J = nlohmann::ordered_json, HasCodec T>
J Encode(const T& value) {
  J j;
  ValueCodec<T>::Encode(j, value);
  return j;
}

// True when every field of the table holds equal values in `a` and `b`.
template <Record T>
bool Equal(const T& a, const T& b) {
  return std::apply(
      [&](const auto&... f) { return (detail::Same(a.*f.member, b.*f.member) && ...); },
      JsonFields(Tag<T>{}));
}

}  // namespace jsonrec
