// Token providers of the authorized clients: a fixed token, and the issuer interface behind
// which a fresh token is requested for every call.
#pragma once

#include "pkg/clients/authorized_http_client/token_provider.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/core/secret.h"
#include "pkg/korvane/backup_account_server/access_token.h"

namespace token_provider {

class TokenIssuer {
 public:
  virtual ~TokenIssuer() = default;
  virtual core::Result<backup_account_server::AccessToken> IssueToken(
      const core::Context& ctx) const = 0;
};

// A provider that always gives `token` (one the caller already holds).
authorized_http_client::TokenProviderPtr NewConstTokenProvider(core::Secret token);

}  // namespace token_provider
