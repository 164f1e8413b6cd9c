// AuthorizedHttpClient: an http_client::Client that puts a bearer token from its provider on
// every request, replacing any Authorization the request had. RoundTripper does the same one
// level lower, as a stage of an httpc client, and keeps an Authorization the request brings.
#pragma once

#include <string>

#include "pkg/clients/authorized_http_client/token_provider.h"
#include "pkg/clients/http_client/http_client.h"
#include "pkg/http/httpc/middleware.h"

namespace authorized_http_client {

class AuthorizedHttpClient final : public http_client::Client {
 public:
  AuthorizedHttpClient(http_client::ClientPtr transport, TokenProviderPtr provider)
      : transport_(std::move(transport)), provider_(std::move(provider)) {}

  // Asks the provider once per call; failure: "failed to get auth token: <cause>", nothing sent.
  core::Result<http_client::Response> Do(const http_client::Request& req) const override;

 private:
  http_client::ClientPtr transport_;
  TokenProviderPtr provider_;
};

http_client::ClientPtr New(http_client::ClientPtr transport, TokenProviderPtr provider);

// A stage that sets User-Agent to `user_agent` (when not empty) and, on a request without a
// non-empty Authorization, sets "Bearer <token>" from `provider` (failure: "failed to get
// token for authorized roundtrip: <cause>", nothing sent), then sends through `delegate`.
httpc::Sender AuthorizedRoundTripper(httpc::Sender delegate, TokenProviderPtr provider,
                                     std::string user_agent);

}  // namespace authorized_http_client
