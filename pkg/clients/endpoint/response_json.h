// Decoding JSON response bodies into typed records.
#pragma once

#include <nlohmann/json.hpp>

#include "pkg/clients/endpoint/endpoint.h"
#include "pkg/http/httpc/body.h"
#include "pkg/json_converter/parse.h"
#include "pkg/jsonrec/record.h"

namespace endpoint {

// Checks the content type (JSON, charset utf-8 when named), then decodes the body, held to the
// size and depth limits of json_converter, into `*target` by its field table (or its from_json).
template <class T>
ResponseHandler ResponseBodyJSON(T* target) {
  ResponseHandler check = ExpectContentType("application/json", "utf-8");
  return [target, check](httpc::Response& resp) -> core::Error {
    if (core::Error e = check(resp)) return e;
    auto body = httpc::ReadAllLimited(*resp.body, json_converter::kMaxBytes);
    if (!body.ok()) return core::Wrap(body.error(), "failed to decode response body");
    auto parsed = json_converter::Parse(*body);
    if (!parsed.ok()) return core::Wrap(parsed.error(), "failed to decode response body");
    if constexpr (jsonrec::HasCodec<T>) {
      auto value = jsonrec::Decode<T>(*parsed);
      if (!value.ok()) return core::Wrap(value.error(), "failed to decode response body");
      *target = std::move(value).value();
    } else {
      try {
        *target = parsed->get<T>();
      } catch (const std::exception& e) {
        return core::New(std::string("failed to decode response body: ") + e.what());
      }
    }
    return {};
  };
}

}  // namespace endpoint
