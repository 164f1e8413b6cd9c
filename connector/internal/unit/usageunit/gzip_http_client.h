// gzipHTTPClient: compresses the body of every non-empty PUT (the usage report, which grows
// with the number of tenants) and marks it "Content-Encoding: gzip"; every other request
// passes unchanged.
#pragma once

#include <string>
#include <string_view>

#include "pkg/clients/http_client/http_client.h"

namespace usageunit {

class gzipHTTPClient final : public http_client::Client {
 public:
  explicit gzipHTTPClient(http_client::ClientPtr inner) : inner_(std::move(inner)) {}
  // A compression failure is returned and nothing is sent.
  core::Result<http_client::Response> Do(const http_client::Request& req) const override;

 private:
  http_client::ClientPtr inner_;
};

// `data` in the gzip format at the default compression level.
core::Result<std::string> Gzip(std::string_view data);

}  // namespace usageunit
