// Decoding JSON response bodies into typed records.
#pragma once

#include <nlohmann/json.hpp>

#include "pkg/clients/endpoint/endpoint.h"
#include "pkg/http/httpc/body.h"
#include "pkg/json_converter/parse.h"

namespace endpoint {

// Checks the content type (JSON, charset utf-8 when named), then decodes the body, held to the
// size and depth limits of json_converter, into `*target` with its from_json.
template <class T>
ResponseHandler ResponseBodyJSON(T* target) {
  ResponseHandler check = ExpectContentType("application/json", "utf-8");
  return [target, check](httpc::Response& resp) -> core::Error {
    if (core::Error e = check(resp)) return e;
    auto body = httpc::ReadAllLimited(*resp.body, json_converter::kMaxBytes);
    if (!body.ok()) return core::Wrap(body.error(), "failed to decode response body");
    auto parsed = json_converter::Parse(*body);
    if (!parsed.ok()) return core::Wrap(parsed.error(), "failed to decode response body");
    try {
      *target = parsed->get<T>();
    } catch (const std::exception& e) {
      return core::New(std::string("failed to decode response body: ") + e.what());
    }
    return {};
  };
}

}  // namespace endpoint
