// JwksLoader: where the keys of one trusted issuer come from.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/http/httpc/client.h"
#include "pkg/idp_token/jwk.h"

namespace idp_token {

class JwksLoader {
 public:
  virtual ~JwksLoader() = default;
  virtual core::Result<std::vector<JSONWebKey>> GetJwks(const core::Context& ctx) = 0;
};

// OpenID Connect discovery under `address`, then the key set it names. The key set must be
// served over https by the host of `address`; both answers are used only with status 200,
// and redirects are followed only within the origin of the address asked.
std::shared_ptr<JwksLoader> NewStdJwksLoader(httpc::Client client, std::string address);

}  // namespace idp_token
