// Decoding JSON response bodies into typed records.
#pragma once

#include <nlohmann/json.hpp>

#include "pkg/clients/endpoint/endpoint.h"
#include "pkg/core/result.h"
#include "pkg/http/httpc/body.h"
#include "pkg/json_converter/parse.h"
#include "pkg/jsonrec/record.h"

namespace endpoint {

// Checks the content type (JSON, charset utf-8 when named), then reads the body, held to the
// size and depth limits of json_converter. Errors: the content type's, or "failed to decode
// response body: <cause>".
inline core::Result<nlohmann::json> ReadResponseJSON(httpc::Response& resp) {
  if (core::Error e = ExpectContentType("application/json", "utf-8")(resp)) return e;
  auto body = httpc::ReadAllLimited(*resp.body, json_converter::kMaxBytes);
  if (!body.ok()) return core::Wrap(body.error(), "failed to decode response body");
  auto parsed = json_converter::Parse(*body);
  if (!parsed.ok()) return core::Wrap(parsed.error(), "failed to decode response body");
  return std::move(*parsed);
}

// ReadResponseJSON, then `*target` from the JSON by its field table (or its from_json).
template <class T>
ResponseHandler ResponseBodyJSON(T* target) {
  return [target](httpc::Response& resp) -> core::Error {
    auto parsed = ReadResponseJSON(resp);
    if (!parsed.ok()) return parsed.error();
    if constexpr (jsonrec::HasCodec<T>) {
      auto value = jsonrec::Decode<T>(*parsed);
      if (!value.ok()) return core::Wrap(value.error(), "failed to decode response body");
      *target = std::move(value).value();
    } else {
      try {
        *target = parsed->template get<T>();
      } catch (const std::exception& e) {
        return core::New("failed to decode response body: " + json_converter::ExceptionText(e));
      }
    }
    return {};
  };
}

// ReadResponseJSON, then `*target` from the JSON by its field table (jsonrec); the error names
// the key path of the value that did not fit.
template <jsonrec::HasCodec T>
ResponseHandler ResponseBodyRecord(T* target) {
  return [target](httpc::Response& resp) -> core::Error {
    auto parsed = ReadResponseJSON(resp);
    if (!parsed.ok()) return parsed.error();
    auto value = jsonrec::Decode<T>(*parsed);
    if (!value.ok()) return core::Wrap(value.error(), "failed to decode response body");
    *target = std::move(*value);
    return {};
  };
}

}  // namespace endpoint
