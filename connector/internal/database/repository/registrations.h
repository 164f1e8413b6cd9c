// The registrations repository: the only code that reads and writes the registrations table.
// Secrets are encrypted while a statement is built and decrypted while rows are read.
#pragma once

#include "connector/internal/database/registrations.h"
#include "connector/internal/database/secrets.h"
#include "connector/internal/database/sqlb/builder.h"

namespace repository {

class Registrations final : public database::Registrations {
 public:
  explicit Registrations(database::SecretKeys keys) : keys_(std::move(keys)) {}

  core::Error Create(const core::Context& ctx, database::Executor& ex,
                     const database::Registration& reg) override;
  core::Error DeleteByUUID(const core::Context& ctx, database::Executor& ex,
                           const uuidx::UUID& uuid) override;
  core::Result<database::Registration> GetByUUID(const core::Context& ctx, database::Executor& ex,
                                                 const uuidx::UUID& uuid) override;
  // GetByUUID that locks the row until the transaction ends: a tenant row that names it (its
  // foreign key check) waits meanwhile, and finds it gone when the transaction deleted it.
  core::Result<database::Registration> GetByUUIDForUpdate(const core::Context& ctx,
                                                          database::Executor& ex,
                                                          const uuidx::UUID& uuid);
  core::Result<database::Registration> GetByUUIDAndRegistrationType(
      const core::Context& ctx, database::Executor& ex, const uuidx::UUID& uuid,
      const database::RegistrationType& type) override;
  core::Result<std::vector<database::Registration>> List(const core::Context& ctx,
                                                         database::Executor& ex) override;
  core::Result<std::vector<database::Registration>> ListByRegistrationType(
      const core::Context& ctx, database::Executor& ex,
      const database::RegistrationType& type) override;
  core::Result<std::vector<database::Registration>> ListByStatus(
      const core::Context& ctx, database::Executor& ex,
      const std::vector<database::RegistrationStatus>& statuses) override;
  // List and ListByStatus with the secret columns read as `secrets` says.
  core::Result<std::vector<database::Registration>> List(const core::Context& ctx,
                                                         database::Executor& ex,
                                                         database::SecretColumns secrets);
  core::Result<std::vector<database::Registration>> ListByStatus(
      const core::Context& ctx, database::Executor& ex,
      const std::vector<database::RegistrationStatus>& statuses, database::SecretColumns secrets);
  core::Error UpdateRMXRegistrationUUIDByUUID(const core::Context& ctx, database::Executor& ex,
                                              const uuidx::UUID& uuid, const uuidx::UUID& rmx_uuid,
                                              const std::string& client_id,
                                              const core::Secret& client_secret) override;
  core::Error UpdateHealthByID(const core::Context& ctx, database::Executor& ex,
                               const uuidx::UUID& uuid,
                               const database::RegistrationHealth& health) override;
  core::Error UpdateOIDCByUUID(const core::Context& ctx, database::Executor& ex,
                               const uuidx::UUID& uuid, const std::string& idp_id,
                               const std::string& dc_idp_id,
                               const std::string& self_service_panel_url,
                               const std::string& oidc_client_id,
                               const core::Secret& oidc_client_secret) override;
  core::Error UpdatePartnerInfoByUUID(const core::Context& ctx, database::Executor& ex,
                                      const uuidx::UUID& uuid, const uuidx::UUID& partner_uuid,
                                      const std::string& partner_name) override;
  core::Error UpdateSelfServicePanelURLByUUID(const core::Context& ctx, database::Executor& ex,
                                              const uuidx::UUID& uuid,
                                              const std::string& url) override;
  core::Error UpdateStatusByID(const core::Context& ctx, database::Executor& ex,
                               const uuidx::UUID& uuid,
                               const database::RegistrationStatus& status) override;
  core::Result<int64_t> UpdateOIDCClientIfIDPID(const core::Context& ctx, database::Executor& ex,
                                                const uuidx::UUID& uuid,
                                                const std::optional<std::string>& expected_idp_id,
                                                const std::string& idp_id,
                                                const std::string& oidc_client_id,
                                                const core::Secret& oidc_client_secret) override;

  // Writes the OIDC client (id and encrypted secret) alone; the identity-provider ids and the
  // self-service panel URL stay as they are. No row: kRegistrationNotFound.
  core::Error UpdateOIDCClientByUUID(const core::Context& ctx, database::Executor& ex,
                                     const uuidx::UUID& uuid, const std::string& oidc_client_id,
                                     const core::Secret& oidc_client_secret);

  // The datacenter URLs and OIDC client ids of the registered rows as one text, as
  // logic::TrustFingerprintOf writes it: one value, read without the rows and their secrets,
  // that changes whenever one of them does.
  core::Result<std::string> RegisteredTrustFingerprint(const core::Context& ctx,
                                                       database::Executor& ex);

  // Compare-and-set: writes the OIDC columns only while idp_id still holds `expected_idp_id`.
  // Returns the number of rows changed (0: somebody changed the row, or it is gone).
  core::Result<int64_t> UpdateOIDCByUUIDIfIDPID(
      const core::Context& ctx, database::Executor& ex, const uuidx::UUID& uuid,
      const std::string& expected_idp_id, const std::string& idp_id, const std::string& dc_idp_id,
      const std::string& self_service_panel_url, const std::string& oidc_client_id,
      const core::Secret& oidc_client_secret);

 private:
  // Reads a registrations row, decrypting its secrets unless `secrets` leaves them sealed; with
  // `plan`, the rows of one result are read by the columns' indexes found in the first.
  auto Scanner(database::SecretColumns secrets = database::SecretColumns::kDecrypt,
               database::ColumnPlan* plan = nullptr) const;
  core::Result<database::Registration> getByUUID(const core::Context& ctx, database::Executor& ex,
                                                 const uuidx::UUID& uuid, bool lock);
  core::Result<sqlb::Query> OIDCUpdate(const uuidx::UUID& uuid,
                                       const std::optional<std::string>& expected_idp_id,
                                       const std::string& idp_id, const std::string& dc_idp_id,
                                       const std::string& self_service_panel_url,
                                       const std::string& oidc_client_id,
                                       const core::Secret& oidc_client_secret);

  database::SecretKeys keys_;
  core::Error RenewFlowLease(const core::Context& ctx, database::Executor& ex,
                             const uuidx::UUID& uuid, std::chrono::microseconds term) override;
  core::Result<std::vector<database::DeadFlow>> FailDeadFlows(const core::Context& ctx,
                                                              database::Executor& ex) override;

 public:
  core::Error AdvanceFlow(const core::Context& ctx, database::Executor& ex, const uuidx::UUID& uuid,
                          const database::RegistrationStatus& from,
                          const database::RegistrationStatus& to) override;
  core::Error RecordFlowRegistration(const core::Context& ctx, database::Executor& ex,
                                     const uuidx::UUID& uuid, const uuidx::UUID& rmx_uuid,
                                     const std::string& client_id,
                                     const core::Secret& client_secret,
                                     const uuidx::UUID& partner_uuid,
                                     const std::string& partner_name) override;
  core::Error FailFlowKeeping(const core::Context& ctx, database::Executor& ex,
                              const uuidx::UUID& uuid, const database::RegistrationStatus& from,
                              const uuidx::UUID& rmx_uuid, const std::string& client_id,
                              const core::Secret& client_secret) override;
  core::Error FailFlow(const core::Context& ctx, database::Executor& ex, const uuidx::UUID& uuid,
                       const database::RegistrationStatus& from) override;
};

}  // namespace repository
