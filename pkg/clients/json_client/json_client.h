// Client: the JSON layer of the simple client family. It encodes the request value as JSON
// (tab-indented), marks the request as JSON and returns the raw reply body; it does not look at
// the status.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "pkg/clients/http_client/http_client.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/http/httpc/header.h"

namespace json_client {

struct Request {
  core::Context context{};
  std::string method{};
  std::string url{};
  httpc::Header header{};
  // Nullptr: no body.
  std::shared_ptr<const nlohmann::ordered_json> body{};
};

// The raw reply body.
struct Body {
  std::string bytes;

  // Decodes the bytes into `*target` (held to the limits of json_converter); failure:
  // "failed to parse json response body: <cause>". Defined in decode.h.
  template <class T>
  core::Error Parse(T* target) const;
};

struct Response {
  http_client::StatusCode status = 0;
  httpc::Header header;
  Body body;
};

class Client {
 public:
  virtual ~Client() = default;
  // Failures of any kind: "json http request failed: <cause>".
  virtual core::Result<Response> Do(const Request& req) const = 0;
};

using ClientPtr = std::shared_ptr<const Client>;

// The client is also an http_client::CookieManager that forwards to `inner`; when `inner`
// offers none, it fails with "underlying http client does not support cookie management".
ClientPtr New(http_client::ClientPtr inner);

}  // namespace json_client
