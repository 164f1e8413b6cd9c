#include "pkg/korvane/token_provider/token_issuer/token_issuer.h"

namespace token_issuer {

core::Result<backup_account_server::AccessToken> Issuer::IssueToken(
    const core::Context& ctx) const {
  return account_server_->GetToken(ctx, *credentials_);
}

core::Result<core::Secret> Issuer::Token(const core::Context& ctx) const {
  auto t = IssueToken(ctx);
  if (!t.ok()) return t.error();
  return t->access_token;
}

}  // namespace token_issuer
