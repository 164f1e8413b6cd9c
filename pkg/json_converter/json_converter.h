// Decoding of a JSON text into a typed record (one with a nlohmann from_json).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "pkg/core/error.h"

namespace json_converter {

// The decoded value and the decoder's error; use the value only when the error is empty.
template <class T>
std::pair<T, core::Error> UnmarshalString(std::string_view text) {
  T value{};
  try {
    nlohmann::ordered_json::parse(text).get_to(value);
    return {std::move(value), core::Error()};
  } catch (const nlohmann::json::exception& ex) {
    return {std::move(value), core::New(ex.what())};
  }
}

}  // namespace json_converter
