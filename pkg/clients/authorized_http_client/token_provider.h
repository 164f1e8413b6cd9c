// TokenProvider: where an authorized client gets the bearer token of a request.
#pragma once

#include <memory>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/core/secret.h"

namespace authorized_http_client {

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // `ctx` is the context of the request that needs the token.
  virtual core::Result<core::Secret> Token(const core::Context& ctx) const = 0;
};

using TokenProviderPtr = std::shared_ptr<const TokenProvider>;

}  // namespace authorized_http_client
