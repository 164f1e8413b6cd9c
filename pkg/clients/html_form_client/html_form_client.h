// Client: sends form-encoded values (the OAuth 2.0 token and device-authorization endpoints
// take them) through an http_client::Client; replies of every status are returned as they are.
#pragma once

#include <memory>
#include <string>

#include "pkg/clients/http_client/http_client.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/http/httpc/header.h"
#include "pkg/urlx/query.h"

namespace html_form_client {

struct Request {
  // Ends the call when it ends.
  core::Context context{};
  std::string method{};
  std::string url{};
  httpc::Header header{};
  // Encoded as the body with the keys in ascending order. They often carry credentials: the
  // logging of the transport never writes form bodies.
  urlx::Values values{};
};

class Client {
 public:
  virtual ~Client() = default;
  // The inner client's response and error, unchanged.
  virtual core::Result<http_client::Response> Do(const Request& req) const = 0;
};

using ClientPtr = std::shared_ptr<const Client>;

ClientPtr New(http_client::ClientPtr inner);

}  // namespace html_form_client
