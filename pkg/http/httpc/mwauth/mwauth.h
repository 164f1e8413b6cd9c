// The authorization middleware: puts a token from a getter on every request and, when the
// server answers 401, has the getter drop that token and sends the request again with a new
// one. A getter carried by the request's context (an impersonation) wins over its own.
#pragma once

#include <functional>
#include <string>

#include "pkg/core/secret.h"
#include "pkg/http/httpc/middleware.h"
#include "pkg/http/httpc/reqrepeat/reqrepeat.h"
#include "pkg/token/getter.h"

namespace mwauth {

// Marks a try answered 401; it never leaves the middleware.
extern const core::Error kTokenNotAccepted;

struct Options {
  std::function<std::string(const std::string& id, int index)> chain_request_id;
  int max_tries = 0;
  reqrepeat::BodyHook request_body_hook;
  std::function<void(httpc::Request& req, const core::Secret& token)> set_token;

  // Unset fields: the request id unchanged, 2 tries, NoBodyHook, the bearer header.
  Options WithDefaults() const;
};

// Sets "Authorization: Bearer <token>", replacing any value.
void SetAuthorizationBearerToken(httpc::Request& req, const core::Secret& token);

httpc::MiddlewareFunc New(token::Getter getter, Options options = {});

// Runs an operation with a context that carries `getter` for every authorized request inside
// it; a getter that the incoming context already carries stays in force.
token::ImpersonateFunc NewImpersonator(token::Getter getter);

}  // namespace mwauth
