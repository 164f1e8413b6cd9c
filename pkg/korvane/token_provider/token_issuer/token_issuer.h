// Issuer: asks the account server for a new token with its stored credentials on every call;
// nothing is cached, so each request of an authorized client over it costs one token request.
#pragma once

#include <memory>

#include "pkg/clients/authorized_http_client/token_provider.h"
#include "pkg/korvane/backup_account_server/backup_account_server.h"
#include "pkg/korvane/token_provider/token_provider.h"

namespace token_issuer {

class Issuer final : public token_provider::TokenIssuer,
                     public authorized_http_client::TokenProvider {
 public:
  Issuer(std::shared_ptr<const backup_account_server::Credentials> credentials,
         backup_account_server::BackupAccountServerPtr account_server)
      : credentials_(std::move(credentials)), account_server_(std::move(account_server)) {}

  core::Result<backup_account_server::AccessToken> IssueToken(
      const core::Context& ctx) const override;
  // The access token of IssueToken.
  core::Result<core::Secret> Token(const core::Context& ctx) const override;

 private:
  std::shared_ptr<const backup_account_server::Credentials> credentials_;
  backup_account_server::BackupAccountServerPtr account_server_;
};

}  // namespace token_issuer
