// Records from and to JSON text. A text from outside is held to the size and depth caps of
// json_converter::Parse before anything is built from it.
#pragma once

#include <string>
#include <string_view>

#include "pkg/json_converter/parse.h"
#include "pkg/jsonrec/record.h"

namespace jsonrec {

template <HasCodec T>
core::Result<T> DecodeText(std::string_view text, json_converter::Limits limits = {}) {
  auto parsed = json_converter::Parse(text, limits);
  if (!parsed.ok()) return parsed.error();
  return Decode<T>(*parsed);
}

// Fails only for a text member that is not valid UTF-8.
template <HasCodec T>
core::Result<std::string> EncodeText(const T& value) {
  try {
    return Encode(value).dump();
  } catch (const nlohmann::json::exception& ex) {
    return core::New(json_converter::ExceptionText(ex));
  }
}

}  // namespace jsonrec
