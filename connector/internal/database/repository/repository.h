// The store over the shared pool: the four repositories and the transaction manager.
#pragma once

#include <memory>

#include "connector/internal/database/database.h"
#include "connector/internal/database/repository/config_store.h"
#include "connector/internal/database/repository/registrations.h"
#include "connector/internal/database/repository/tenants.h"
#include "connector/internal/database/repository/va_deployments.h"

namespace repository {

// Implements database::Database over one shared pool, owning one instance of each repository and
// passing transactions on to the TxManager.
class Repository final : public database::Database {
 public:
  // Only the registrations repository receives the secret keys; the other repositories are
  // default-constructed.
  Repository(std::shared_ptr<database::Pool> db, database::TxManager tx, database::SecretKeys keys)
      : db_(std::move(db)), tx_(std::move(tx)), registrations_(std::move(keys)) {}

  // Closing goes to the shared pool, so every other holder of Inner() loses it too.
  core::Error Close() override { return db_->Close(); }
  database::ZarnVeltConfigStore& ZarnVeltConfigStore() override { return config_store_; }
  const std::shared_ptr<database::Pool>& Inner() override { return db_; }
  database::Registrations& Registrations() override { return registrations_; }
  database::Tenants& Tenants() override { return tenants_; }
  database::VADeployments& VADeployments() override { return va_deployments_; }
  // Both transaction entry points delegate to tx_, and WithTxOpts forwards the optional options as
  // given.
  core::Error WithTx(const core::Context& ctx, const database::TxFunc& fn) override {
    return tx_.WithTx(ctx, fn);
  }
  core::Error WithTxOpts(const core::Context& ctx, std::optional<database::TxOptions> opts,
                         const database::TxFunc& fn) override {
    return tx_.WithTxOpts(ctx, opts, fn);
  }

  // The concrete registrations repository (for its compare-and-set update).
  repository::Registrations& RegistrationsRepository() { return registrations_; }

 private:
  std::shared_ptr<database::Pool> db_;
  database::TxManager tx_;
  repository::ZarnVeltConfigStore config_store_;
  // The same object is returned by Registrations() and RegistrationsRepository(), so both share
  // the keys.
  repository::Registrations registrations_;
  repository::Tenants tenants_;
  repository::VADeployments va_deployments_;
};

}  // namespace repository
