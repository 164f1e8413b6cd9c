// The client-credentials token request to the cloud's identity provider.
#pragma once

#include <string>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/core/secret.h"
#include "pkg/http/httpc/client.h"
#include "pkg/urlx/url.h"

namespace token {

// The largest token answer that is read.
inline constexpr size_t kMaxTokenResponseBytes = 1 << 20;

struct TokenRequest {
  std::string client_id;
  core::Secret client_secret;
  // The full scope parameter (prefix and scope string); empty: no scope parameter.
  std::string scope;
};

// The form body: grant_type, client_id, client_secret and (when set) scope, keys in
// ascending order, URL-encoded.
std::string EncodeTokenForm(const TokenRequest& req);

// The token URL: the datacenter URL with "qh/idp/token" joined to its path.
urlx::URL TokenURL(const urlx::URL& dc);

// One POST of the form to the token URL of `dc` with `client`. Fails on any status but 200 and
// on a 200 answer without a non-empty "access_token". A token whose answer gives its lifetime
// ("expires_in") stays masked in peers' texts until then once dropped
// (core::MaskDroppedUntil).
core::Result<core::Secret> RequestToken(const core::Context& ctx, const httpc::Client& client,
                                        const urlx::URL& dc, const TokenRequest& req);

}  // namespace token
