// Decoding JSON response bodies into typed records.
#pragma once

#include <nlohmann/json.hpp>

#include "pkg/clients/endpoint/endpoint.h"
#include "pkg/http/httpc/body.h"

namespace endpoint {

// Checks the content type (JSON, charset utf-8 when named), then decodes the body into
// `*target` with its from_json.
template <class T>
ResponseHandler ResponseBodyJSON(T* target) {
  ResponseHandler check = ExpectContentType("application/json", "utf-8");
  return [target, check](httpc::Response& resp) -> core::Error {
    if (core::Error e = check(resp)) return e;
    auto body = httpc::ReadAll(*resp.body);
    if (!body.ok()) return core::Wrap(body.error(), "failed to decode response body");
    try {
      *target = nlohmann::json::parse(*body).get<T>();
    } catch (const std::exception& e) {
      return core::New(std::string("failed to decode response body: ") + e.what());
    }
    return {};
  };
}

}  // namespace endpoint
