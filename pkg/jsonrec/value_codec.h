// The codecs of the plain values a record member can hold. A codec reads a JSON value that is
// present (a null only where the type allows one) and writes a value into a null JSON slot:
//   template <class J> static core::Error Decode(const J& j, V& out, const Caps& caps);
//   template <class J> static void Encode(J& j, const V& value);
// Decode never throws: a value of another kind or past a cap is an error naming both.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "pkg/core/secret.h"
#include "pkg/json_converter/parse.h"
#include "pkg/json_converter/rfc3339.h"
#include "pkg/jsonrec/codec.h"
#include "pkg/jsonrec/decode_error.h"
#include "pkg/jsonrec/field.h"
#include "pkg/uuidx/uuid.h"

namespace jsonrec {

template <class V>
concept HasCodec = requires {
  sizeof(ValueCodec<V>);
};

namespace detail {

// A text of the JSON value `j` within the cap, or an error.
template <class J>
core::Error CheckText(const J& j, const Caps& caps) {
  if (!j.is_string()) return Mismatch("a string", j.type_name());
  const auto& s = j.template get_ref<const std::string&>();
  if (caps.max_len != 0 && s.size() > caps.max_len) {
    return Failure("text of " + std::to_string(s.size()) + " bytes is longer than " +
                   std::to_string(caps.max_len));
  }
  return {};
}

}  // namespace detail

template <>
struct ValueCodec<std::string> {
  template <class J>
  static core::Error Decode(const J& j, std::string& out, const Caps& caps) {
    if (core::Error err = detail::CheckText(j, caps)) return err;
    out = j.template get_ref<const std::string&>();
    return {};
  }
  template <class J>
  static void Encode(J& j, const std::string& v) {
    j = v;
  }
};

template <>
struct ValueCodec<bool> {
  template <class J>
  static core::Error Decode(const J& j, bool& out, const Caps&) {
    if (!j.is_boolean()) return Mismatch("a boolean", j.type_name());
    out = j.template get<bool>();
    return {};
  }
  template <class J>
  static void Encode(J& j, bool v) {
    j = v;
  }
};

// Integers: a number written without fraction or exponent, in the range of the member's type
// and of 64 signed bits. Nothing is cut or rounded: 2^64 - 1 does not come out as -1, nor 3.5
// as 3.
template <class I>
requires std::integral<I> &&(!std::same_as<I, bool>)struct ValueCodec<I> {
  template <class J>
  static core::Error Decode(const J& j, I& out, const Caps&) {
    if (!j.is_number()) return Mismatch("an integer", j.type_name());
    const std::optional<int64_t> n = json_converter::ToInt64(j);
    if (!n) return Failure("expected a 64-bit integer, got " + j.dump());
    if (!std::in_range<I>(*n)) {
      return Failure("expected an integer from " + std::to_string(std::numeric_limits<I>::min()) +
                     " to " + std::to_string(std::numeric_limits<I>::max()) + ", got " +
                     std::to_string(*n));
    }
    out = static_cast<I>(*n);
    return {};
  }
  template <class J>
  static void Encode(J& j, I v) {
    j = v;
  }
};

template <>
struct ValueCodec<double> {
  template <class J>
  static core::Error Decode(const J& j, double& out, const Caps&) {
    if (!j.is_number()) return Mismatch("a number", j.type_name());
    out = j.template get<double>();
    return {};
  }
  template <class J>
  static void Encode(J& j, double v) {
    j = v;
  }
};

// A UUID in its canonical text form (either case); written in lower case.
template <>
struct ValueCodec<uuidx::UUID> {
  template <class J>
  static core::Error Decode(const J& j, uuidx::UUID& out, const Caps&) {
    if (!j.is_string()) return Mismatch("a UUID string", j.type_name());
    auto id = uuidx::UUID::Parse(j.template get_ref<const std::string&>());
    if (!id) return Failure("expected a UUID, got a text of another form");
    out = *id;
    return {};
  }
  template <class J>
  static void Encode(J& j, const uuidx::UUID& v) {
    j = v.String();
  }
};

// A time as RFC 3339 text; written in UTC with the fraction's trailing zeros dropped.
template <>
struct ValueCodec<std::chrono::system_clock::time_point> {
  template <class J>
  static core::Error Decode(const J& j, std::chrono::system_clock::time_point& out, const Caps&) {
    if (!j.is_string()) return Mismatch("an RFC 3339 time string", j.type_name());
    auto t = json_converter::ParseRFC3339(j.template get_ref<const std::string&>());
    if (!t.ok()) return Failure(t.error().text());
    out = *t;
    return {};
  }
  template <class J>
  static void Encode(J& j, const std::chrono::system_clock::time_point& v) {
    j = json_converter::FormatRFC3339Nano(v);
  }
};

// A secret as plain JSON text. The copy made on the way in is wiped; the JSON value it came
// from, and the one it is written into, belong to the caller. Errors never show the value.
template <>
struct ValueCodec<core::Secret> {
  template <class J>
  static core::Error Decode(const J& j, core::Secret& out, const Caps& caps) {
    if (core::Error err = detail::CheckText(j, caps)) return err;
    out = core::Secret(j.template get<std::string>());
    return {};
  }
  template <class J>
  static void Encode(J& j, const core::Secret& v) {
    j = v.Reveal();
  }
};

// A JSON value kept as it is (either flavour of the JSON type).
template <class V>
requires nlohmann::detail::is_basic_json<V>::value struct ValueCodec<V> {
  template <class J>
  static core::Error Decode(const J& j, V& out, const Caps&) {
    out = V(j);
    return {};
  }
  template <class J>
  static void Encode(J& j, const V& v) {
    j = J(v);
  }
};

}  // namespace jsonrec
