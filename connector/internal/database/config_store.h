// The store of the single connector configuration row.
#pragma once

#include <string>
#include <vector>

#include "connector/internal/database/executor.h"
#include "connector/internal/database/zv_configuration.h"

namespace database {

class ZarnVeltConfigStore {
 public:
  virtual ~ZarnVeltConfigStore() = default;
  virtual core::Result<ZarnVeltConfiguration> Get(const core::Context& ctx, Executor& ex) = 0;
  virtual core::Result<std::string> GetDefaultStoragePolicyID(const core::Context& ctx,
                                                              Executor& ex) = 0;
  virtual core::Result<std::string> GetVAFlavorID(const core::Context& ctx, Executor& ex) = 0;
  virtual core::Result<std::vector<std::string>> GetVANetworkIDs(const core::Context& ctx,
                                                                 Executor& ex) = 0;
  virtual core::Result<std::string> GetVAProjectID(const core::Context& ctx, Executor& ex) = 0;
  virtual core::Error UpdatePartnerGroupIDs(const core::Context& ctx, Executor& ex,
                                            const PartnerGroupsJSON& groups) = 0;
  // Sets the domain admin group id of the row of domain `domain_id`, and no other column, so a
  // writer of other columns at the same time keeps its change. No row of that domain:
  // kConfigurationNotFound, nothing written.
  virtual core::Error UpdateDomainAdminGroupID(const core::Context& ctx, Executor& ex,
                                               const std::string& domain_id,
                                               const std::string& group_id) = 0;
  virtual core::Error UpsertConfiguration(const core::Context& ctx, Executor& ex,
                                          const ZarnVeltConfiguration& cfg) = 0;
  virtual core::Error UpsertStoragePolicyID(const core::Context& ctx, Executor& ex,
                                            const std::string& id) = 0;
  // An absent list is stored as the JSON null, a present empty one as [].
  virtual core::Error UpsertVADeploymentConfig(
      const core::Context& ctx, Executor& ex, const std::string& flavor_id,
      const std::optional<std::vector<std::string>>& network_ids) = 0;
};

}  // namespace database
