// Client: the REST layer of the simple client family. It adds query parameters, treats every
// status outside 200-299 as an error (with the service's domain error, or the body's text, as
// the cause) and decodes a successful reply into the caller's record.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/clients/json_client/json_client.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/http/httpc/header.h"
#include "pkg/urlx/query.h"

namespace rest_client {

struct Request {
  core::Context context{};
  std::string method{};
  std::string url{};
  // Added to the URL's query, keys in ascending order; a URL that has a query already gets
  // them after an "&".
  urlx::Values params{};
  httpc::Header header{};
  // Nullptr: no body.
  std::shared_ptr<const nlohmann::ordered_json> body{};
};

// Decodes a successful reply body into the caller's record (see target.h); empty: the body is
// not wanted.
using Target = std::function<core::Error(std::string_view body)>;

// The reply, when one arrived (also together with an error: a status outside 200-299 or an
// undecodable body), and the error.
struct [[nodiscard]] Outcome {
  std::optional<json_client::Response> response;
  core::Error err;
};

class Client {
 public:
  virtual ~Client() = default;
  // Errors: "rest request failed: <cause>" for a transport failure and for a status outside
  // 200-299 (the cause an httperr::StatusError); "rest parse body failed: <cause>" when the
  // body of a 2xx reply other than 204 does not decode into the target.
  virtual Outcome Do(const Request& req, const Target& target = {}) const = 0;
};

using ClientPtr = std::shared_ptr<const Client>;

// The client is also an http_client::CookieManager that forwards to `inner`; when `inner`
// offers none, it fails with "underlying client does not support cookie management".
ClientPtr New(json_client::ClientPtr inner);

// The URL with the parameters appended as its query (unchanged when there are none).
std::string WithParams(const std::string& url, const urlx::Values& params);

// The cause of a reply outside 200-299: the domain error of the body when it decodes as one
// with a domain and a code, otherwise an error whose text is the body; every secret the process
// holds masked in it first.
core::Error ErrorFromBody(std::string_view body);

}  // namespace rest_client
