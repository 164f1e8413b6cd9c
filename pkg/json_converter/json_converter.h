// Decoding of a JSON text into a typed record (one with a nlohmann from_json).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "pkg/core/error.h"
#include "pkg/json_converter/parse.h"

namespace json_converter {

// The decoded value and the decoder's error; use the value only when the error is empty. The
// text is held to the limits of ParseAs.
template <class T>
std::pair<T, core::Error> UnmarshalString(std::string_view text) {
  T value{};
  auto parsed = ParseOrdered(text);
  if (!parsed.ok()) return {std::move(value), parsed.error()};
  try {
    parsed->get_to(value);
    return {std::move(value), core::Error()};
  } catch (const nlohmann::json::exception& ex) {
    return {std::move(value), core::New(ExceptionText(ex))};
  }
}

}  // namespace json_converter
