// The table of a wire record: one entry per JSON key, naming the member it is read into and
// written from, the rule for a missing value and the caps on what may arrive.
//
//   struct Link { std::string self; std::vector<std::string> tags; };
//   constexpr auto JsonFields(jsonrec::Tag<Link>) {
//     return jsonrec::Fields(jsonrec::Required("self", &Link::self).MaxLen(2048),
//                            jsonrec::OmitEmpty("tags", &Link::tags).MaxItems(64));
//   }
//
// JsonFields is found by argument-dependent lookup, so it sits beside the record (in its
// namespace), in the .cpp that decodes it when no other file needs the table.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>

namespace jsonrec {

enum class Rule {
  // A missing or null value fails the decoding; the member is always written.
  kRequired,
  // A missing or null value leaves the member as it was; the member is always written.
  kOptional,
  // Read like kOptional; the member is left out of the JSON when it is empty (an empty text,
  // list or map, zero, false, an unset optional, a value equal to its type's default).
  kOmitEmpty,
};

// Caps on a value from outside; 0 is no cap. They apply to the member and to the values inside
// it: the items of a list of texts are each held to max_len.
struct Caps {
  size_t max_len = 0;    // bytes of a text
  size_t max_items = 0;  // items of a list, entries of a map
};

// The member's own value codec (ValueCodec<M>), chosen when a field names none.
struct Auto {};

template <class T, class M, class C = Auto>
struct Field {
  std::string_view key;
  M T::*member;
  Rule rule;
  Caps caps{};
  C codec{};
  bool null_is_value = false;

  constexpr Field MaxLen(size_t n) const {
    Field f = *this;
    f.caps.max_len = n;
    return f;
  }
  constexpr Field MaxItems(size_t n) const {
    Field f = *this;
    f.caps.max_items = n;
    return f;
  }
  // A null is handed to the codec instead of counting as missing: for a member whose service
  // refuses null, and whose codec says so. Written, an unset optional member is null instead of
  // left out: for a peer that takes null and a missing key differently.
  constexpr Field NullIsValue() const {
    Field f = *this;
    f.null_is_value = true;
    return f;
  }
  // The member is read and written by `c` instead of its type's codec: a struct with
  //   template <class J> core::Error Decode(const J& j, M& out[, const Caps& caps]) const;
  //   template <class J> void Encode(J& j, const M& value) const;
  // Decode sees only values that are present and not null.
  template <class C2>
  constexpr Field<T, M, C2> With(C2 c) const {
    return {key, member, rule, caps, c, null_is_value};
  }
};

template <class T, class M>
constexpr Field<T, M> Required(std::string_view key, M T::*member) {
  return {key, member, Rule::kRequired};
}
template <class T, class M>
constexpr Field<T, M> Optional(std::string_view key, M T::*member) {
  return {key, member, Rule::kOptional};
}
template <class T, class M>
constexpr Field<T, M> OmitEmpty(std::string_view key, M T::*member) {
  return {key, member, Rule::kOmitEmpty};
}

// The table: the fields in the order they are written.
template <class... F>
constexpr std::tuple<F...> Fields(F... fields) {
  return std::tuple<F...>(fields...);
}

// The argument by which JsonFields of a record is found.
template <class T>
struct Tag {};

// A type with a field table.
template <class T>
concept Record = requires {
  JsonFields(Tag<T>{});
};

}  // namespace jsonrec
