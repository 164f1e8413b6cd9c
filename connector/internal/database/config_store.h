// The store of the single connector configuration row.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "connector/internal/database/executor.h"
#include "connector/internal/database/zv_configuration.h"

namespace database {

// The columns of the row that one writer sets; a member left unset is not written, so two
// writers of different columns never undo each other's change.
struct ZarnVeltConfigColumns {
  std::optional<std::string> domain_id;
  std::optional<std::string> domain_name;
  std::optional<std::string> domain_admin_group_id;
  std::optional<std::string> va_project_id;
  std::optional<std::string> va_project_name;
  std::optional<std::string> default_storage_policy_id;
  std::optional<std::string> default_storage_policy_name;
};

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
  // Inserts the row with the set columns when there is none, otherwise writes the set columns
  // only; updated_at is set to now() either way. Nothing set: no statement is sent.
  virtual core::Error UpsertColumns(const core::Context& ctx, Executor& ex,
                                    const ZarnVeltConfigColumns& cols) = 0;
  virtual core::Error UpsertStoragePolicyID(const core::Context& ctx, Executor& ex,
                                            const std::string& id) = 0;
  // An absent list is stored as the JSON null, a present empty one as [].
  virtual core::Error UpsertVADeploymentConfig(
      const core::Context& ctx, Executor& ex, const std::string& flavor_id,
      const std::optional<std::vector<std::string>>& network_ids) = 0;
};

}  // namespace database
