// The store of the single connector configuration row (zv_config). Every insert names the
// single-row lock as its conflict target, so concurrent first writes end with one row.
#pragma once

#include "connector/internal/database/config_store.h"

namespace repository {

// Implements the database::ZarnVeltConfigStore interface and declares no fields. Every method
// takes the Executor it runs on from the caller, so the store keeps no connection of its own.
class ZarnVeltConfigStore final : public database::ZarnVeltConfigStore {
 public:
  core::Result<database::ZarnVeltConfiguration> Get(const core::Context& ctx,
                                                    database::Executor& ex) override;
  core::Result<std::string> GetDefaultStoragePolicyID(const core::Context& ctx,
                                                      database::Executor& ex) override;
  core::Result<std::string> GetVAFlavorID(const core::Context& ctx,
                                          database::Executor& ex) override;
  core::Result<std::vector<std::string>> GetVANetworkIDs(const core::Context& ctx,
                                                         database::Executor& ex) override;
  core::Result<std::string> GetVAProjectID(const core::Context& ctx,
                                           database::Executor& ex) override;
  // Changes an existing row only; on an empty table it succeeds and writes nothing.
  core::Error UpdatePartnerGroupIDs(const core::Context& ctx, database::Executor& ex,
                                    const database::PartnerGroupsJSON& groups) override;
  // Fails with kConfigurationNotFound unless the row holds this domain_id.
  core::Error UpdateDomainAdminGroupID(const core::Context& ctx, database::Executor& ex,
                                       const std::string& domain_id,
                                       const std::string& group_id) override;
  core::Error UpsertConfiguration(const core::Context& ctx, database::Executor& ex,
                                  const database::ZarnVeltConfiguration& cfg) override;
  // Writes only the engaged optionals of cols, and with none set it runs no statement.
  core::Error UpsertColumns(const core::Context& ctx, database::Executor& ex,
                            const database::ZarnVeltConfigColumns& cols) override;
  core::Error UpsertStoragePolicyID(const core::Context& ctx, database::Executor& ex,
                                    const std::string& id) override;
  // Stores an absent network list as null and an empty one as [], and writes the flavor even when
  // it is empty.
  core::Error UpsertVADeploymentConfig(
      const core::Context& ctx, database::Executor& ex, const std::string& flavor_id,
      const std::optional<std::vector<std::string>>& network_ids) override;
};

}  // namespace repository
