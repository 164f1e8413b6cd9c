// Reading the fields of a decoded JSON object into a record, in the way the services' records
// are read: a missing or null field leaves the member as it was, a field of another type is an
// error (thrown as an exception, which the decoders turn into an error).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "pkg/core/secret.h"
#include "pkg/json_converter/parse.h"
#include "pkg/json_converter/rfc3339.h"
#include "pkg/uuidx/uuid.h"

namespace json_converter {

// Throws unless `j` is a JSON object.
template <class J>
void ExpectObject(const J& j, const char* what) {
  if (!j.is_object()) {
    throw std::invalid_argument(std::string("cannot decode JSON ") + j.type_name() + " into " +
                                what);
  }
}

// The value of `key` when `j` has it and it is not null; nullptr otherwise.
template <class J>
const J* Present(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class J, class T>
void ReadField(const J& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

template <class J>
void ReadField(const J& j, const char* key, core::Secret& out) {
  std::string value;
  ReadField(j, key, value);
  if (!value.empty()) out = core::Secret(std::move(value));
}

// A UUID in its canonical text form.
template <class J>
void ReadField(const J& j, const char* key, uuidx::UUID& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  const std::string text = it->template get<std::string>();
  auto id = uuidx::UUID::Parse(text);
  if (!id) throw std::invalid_argument(std::string("invalid UUID in \"") + key + "\"");
  out = *id;
}

// An RFC 3339 text.
template <class J>
void ReadField(const J& j, const char* key, TimePoint& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  auto t = ParseRFC3339(it->template get<std::string>());
  if (!t.ok()) throw std::invalid_argument(std::string(key) + ": " + t.error().text());
  out = *t;
}

// An integer field: a number written without fraction or exponent that fits in 64 signed bits.
// Anything else is refused rather than cut or converted, so that 2^64 - 1 cannot come out as -1
// (unlimited, for a quota) and 1e30 or 3.5 not as some other number.
template <class J>
void ReadInt(const J& j, const char* key, int64_t& out) {
  const J* v = Present(j, key);
  if (v == nullptr) return;
  std::optional<int64_t> n = ToInt64(*v);
  if (!n) {
    throw std::invalid_argument(std::string("cannot decode JSON ") + v->type_name() + " in \"" +
                                key + "\" into a 64-bit integer");
  }
  out = *n;
}

// Declared after the other overloads, so that it finds them for the value type.
template <class J, class T>
void ReadField(const J& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  T value{};
  ReadField(j, key, value);
  out = std::move(value);
}

}  // namespace json_converter
