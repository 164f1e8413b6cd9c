// Decoding of a JSON reply body into a typed record (a wire record of pkg/jsonrec, or one with
// a nlohmann from_json). The family
// talks to the cloud's own services, whose list answers may be large (a usage report of many
// thousand items): the size is held to what the family buffers, kMaxBufferedBody, and the
// depth to json_converter's cap. A JSON null leaves the record as it was.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>

#include "pkg/clients/json_client/json_client.h"
#include "pkg/core/error.h"
#include "pkg/json_converter/parse.h"
#include "pkg/jsonrec/record.h"

namespace json_client {

template <class T>
core::Error Decode(std::string_view text, T* target) {
  auto parsed = json_converter::Parse(
      text, {.max_bytes = http_client::kMaxBufferedBody, .max_depth = json_converter::kMaxDepth});
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) return {};
  T value{};
  if constexpr (jsonrec::HasCodec<T>) {
    if (core::Error err = jsonrec::DecodeInto(*parsed, value)) return err;
  } else {
    try {
      parsed->get_to(value);
    } catch (const std::exception& ex) {
      return core::New(json_converter::ExceptionText(ex));
    }
  }
  *target = std::move(value);
  return {};
}

template <class T>
core::Error Body::Parse(T* target) const {
  return core::Wrap(Decode(bytes, target), "failed to parse json response body");
}

}  // namespace json_client
