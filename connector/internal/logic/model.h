// The registration model: the use cases over the registrations table. Every operation runs
// in a transaction of its own with the configured default options.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/database/pool.h"
#include "connector/internal/database/repository/registrations.h"
#include "connector/internal/database/tenant.h"
#include "connector/internal/database/tx.h"
#include "connector/internal/logic/registration.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/core/secret.h"

namespace logic {

class Registrations {
 public:
  virtual ~Registrations() = default;
  virtual core::Result<Registration> Create(const core::Context& ctx,
                                            const RegistrationParams& params) = 0;
  virtual core::Error Delete(const core::Context& ctx, const uuidx::UUID& uuid) = 0;
  // What a deletion does with the row once its checks have passed: remove it at once (the
  // cloud has nothing to withdraw), or mark it unregistered (a withdrawal at the cloud is under
  // way) and leave it for FinishDeletion.
  enum class DeletionStep { kRemove, kWithdraw };
  using DeletionCheck = std::function<core::Result<DeletionStep>(
      const Registration&, const std::vector<database::Tenant>&)>;
  // The first step of a deletion, in one short transaction: locks the row (a tenant row being
  // written for it is waited for), refuses a primary that has secondaries, locks the rows of its
  // tenants, newest first, and hands the row as locked and its tenants to `check`, which decides
  // the step. An error of `check` keeps everything and is returned as it is. kRemove removes the
  // row (its tenants' rows go with it); kWithdraw marks it unregistered, after which no tenant row
  // can be written for it and no registration made beside it. Nothing stays locked once it
  // returns: the withdrawal at the cloud runs outside any transaction. Returns the step taken.
  virtual core::Result<DeletionStep> BeginDeletion(const core::Context& ctx,
                                                   const uuidx::UUID& uuid,
                                                   const DeletionCheck& check) = 0;
  // The last step of a deletion whose withdrawal has ended: removes the row while it is
  // unregistered, with its tenants' rows, and returns those tenants, newest first.
  // kRegistrationNotFound when the row is gone (another deletion finished it); an error, and the
  // row kept, when it is in another status.
  virtual core::Result<std::vector<database::Tenant>> FinishDeletion(const core::Context& ctx,
                                                                     const uuidx::UUID& uuid) = 0;
  virtual core::Result<Registration> Get(const core::Context& ctx, const uuidx::UUID& uuid) = 0;
  virtual core::Result<std::vector<Registration>> List(const core::Context& ctx) = 0;
  virtual core::Result<std::vector<Registration>> ListByStatus(
      const core::Context& ctx, const std::vector<RegistrationStatus>& statuses) = 0;
  // List and ListByStatus for a reader that shows no secret: the secret columns are neither
  // read nor decrypted and the registrations' secrets are absent, so a stored secret the keys
  // cannot decrypt does not fail them. Without an implementation of their own they are List and
  // ListByStatus with the secrets dropped.
  virtual core::Result<std::vector<Registration>> ListWithoutSecrets(const core::Context& ctx);
  virtual core::Result<std::vector<Registration>> ListByStatusWithoutSecrets(
      const core::Context& ctx, const std::vector<RegistrationStatus>& statuses);
  // A fingerprint of what a token parser of the registered registrations trusts, their
  // datacenter URLs and OIDC client ids: one value, read without the rows or their secrets, that
  // changes whenever one of them does. Without an implementation of its own it is made from
  // ListByStatusWithoutSecrets.
  virtual core::Result<std::string> TrustFingerprint(const core::Context& ctx);
  virtual core::Error UpdateRMXRegistration(const core::Context& ctx, const uuidx::UUID& uuid,
                                            const uuidx::UUID& rmx_uuid,
                                            const std::string& client_id,
                                            const core::Secret& client_secret) = 0;
  virtual core::Error UpdateHealth(const core::Context& ctx, const uuidx::UUID& uuid,
                                   const HealthStatus& health) = 0;
  // The two OIDC writes leave a row being deleted as it is (BeingDeleted, found as
  // kRegistrationBeingDeleted); a row that is gone is database::kRegistrationNotFound.
  virtual core::Error UpdateOIDCClient(const core::Context& ctx, const uuidx::UUID& uuid,
                                       const std::string& idp_id, const std::string& dc_idp_id,
                                       const std::string& self_service_panel_url,
                                       const std::string& oidc_client_id,
                                       const core::Secret& oidc_client_secret) = 0;
  // The OIDC client id and secret alone (the secret stored encrypted); the identity-provider
  // ids and the self-service panel URL are left as they are.
  virtual core::Error UpdateOIDCClientCredentials(const core::Context& ctx, const uuidx::UUID& uuid,
                                                  const std::string& oidc_client_id,
                                                  const core::Secret& oidc_client_secret) = 0;
  virtual core::Error UpdatePartnerInfo(const core::Context& ctx, const uuidx::UUID& uuid,
                                        const uuidx::UUID& partner_uuid,
                                        const std::string& partner_name) = 0;
  virtual core::Error UpdateSelfServicePanelURL(const core::Context& ctx, const uuidx::UUID& uuid,
                                                const std::string& url) = 0;
  virtual core::Error UpdateStatus(const core::Context& ctx, const uuidx::UUID& uuid,
                                   const RegistrationStatus& status) = 0;
  // UpdateStatus only while the row is in one of `from` (read under a lock): a row that went on
  // meanwhile keeps its status, and the answer is an error naming it (one being deleted:
  // BeingDeleted).
  // The row gone: kRegistrationNotFound.
  virtual core::Error UpdateStatusFrom(const core::Context& ctx, const uuidx::UUID& uuid,
                                       const RegistrationStatus& status,
                                       const std::vector<RegistrationStatus>& from) = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual std::shared_ptr<logic::Registrations> Registrations() = 0;
};

// The model over the shared pool, the default transaction options and the secret keys.
std::shared_ptr<Model> NewModel(std::shared_ptr<database::Pool> db,
                                std::optional<database::TxOptions> opts, database::SecretKeys keys);

}  // namespace logic
