// Parser: validates the bearer tokens (RSA-signed JSON web tokens) of trusted identity
// providers and returns their claims. Signing keys are found by OpenID Connect discovery of
// the token's issuer and cached per (issuer, key id).
//
// A token is accepted only when its issuer is trusted, its audience names one of the accepted
// audiences, its RS256/RS384/RS512 signature verifies with the issuer's key, "exp" lies in
// the future and "nbf" not in the future (no leeway). An issuer's key set is fetched when a
// token needs a key that is not cached, or once more when a cached key fails to verify (a key
// rotated under the same id); either happens at most once per kMinRefreshInterval and
// issuer, so tokens made up by anyone cannot make the parser download at will.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/http/httpc/transport.h"
#include "pkg/idp_token/claims.h"
#include "pkg/idp_token/jwks_loader.h"

namespace clocking {
class Clock;
}

namespace idp_token {

inline constexpr std::chrono::seconds kMinRefreshInterval{10};

// The error of a parser made without accepted audiences: it refuses every token.
extern const core::Error kNoAcceptedAudience;

struct ParserOptions {
  // The audiences a token must name one of; none: every token is refused.
  std::vector<std::string> audiences;
  // Time limit of each request for keys; zero: 2 s.
  std::chrono::nanoseconds request_timeout{0};
  // Idle connections are closed after this; zero: 60 s.
  std::chrono::seconds idle_conn_timeout{0};
  // nullptr: the TLS transport with the system's roots.
  std::shared_ptr<httpc::Transport> transport;
  // The clock of token times, refresh limits and request time-outs; nullptr: the real clock.
  clocking::Clock* clock = nullptr;
};

class Parser {
 public:
  virtual ~Parser() = default;
  // The token, with or without a leading "Bearer " or "bearer ". Errors read "invalid token:
  // <why>". Key downloads end with `ctx`.
  virtual core::Result<std::shared_ptr<Claims>> Parse(const core::Context& ctx,
                                                      std::string_view token) = 0;
  // Trusts an issuer whose keys are found by discovery under its address.
  virtual void SetStdTrustedIssuer(const TrustedIssuer& issuer) = 0;
  // Trusts an issuer whose keys come from `loader`.
  virtual void SetTrustedIssuer(const std::string& name, std::shared_ptr<JwksLoader> loader) = 0;
  // Stops trusting an issuer and forgets its keys.
  virtual void UnsetTrustedIssuer(const std::string& name) = 0;
};

// One loader per issuer name (a later issuer of the same name replaces an earlier one). Never
// fails.
core::Result<std::shared_ptr<Parser>> NewParser(const std::vector<TrustedIssuer>& issuers,
                                                ParserOptions options = {});

}  // namespace idp_token
