// The repository of the registrations table. Every operation runs on the executor it is given.
// The "ByID" updates select the row by its UUID like the others.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/database/executor.h"
#include "connector/internal/database/registration.h"
#include "pkg/core/secret.h"

namespace database {

// The term of a registration's code-flow lease; a new row's first lease (the column's default,
// migration 0030) is as long.
inline constexpr std::chrono::seconds kRegistrationFlowLeaseTerm{90};

// A registration whose code flow was found dead, with the status its flow left.
struct DeadFlow {
  uuidx::UUID uuid;
  std::string status;
};

class Registrations {
 public:
  virtual ~Registrations() = default;
  virtual core::Error Create(const core::Context& ctx, Executor& ex, const Registration& reg) = 0;
  virtual core::Error DeleteByUUID(const core::Context& ctx, Executor& ex,
                                   const uuidx::UUID& uuid) = 0;
  virtual core::Result<Registration> GetByUUID(const core::Context& ctx, Executor& ex,
                                               const uuidx::UUID& uuid) = 0;
  virtual core::Result<Registration> GetByUUIDAndRegistrationType(const core::Context& ctx,
                                                                  Executor& ex,
                                                                  const uuidx::UUID& uuid,
                                                                  const RegistrationType& type) = 0;
  virtual core::Result<std::vector<Registration>> List(const core::Context& ctx, Executor& ex) = 0;
  virtual core::Result<std::vector<Registration>> ListByRegistrationType(
      const core::Context& ctx, Executor& ex, const RegistrationType& type) = 0;
  virtual core::Result<std::vector<Registration>> ListByStatus(
      const core::Context& ctx, Executor& ex, const std::vector<RegistrationStatus>& statuses) = 0;
  virtual core::Error UpdateRMXRegistrationUUIDByUUID(const core::Context& ctx, Executor& ex,
                                                      const uuidx::UUID& uuid,
                                                      const uuidx::UUID& rmx_uuid,
                                                      const std::string& client_id,
                                                      const core::Secret& client_secret) = 0;
  virtual core::Error UpdateHealthByID(const core::Context& ctx, Executor& ex,
                                       const uuidx::UUID& uuid,
                                       const RegistrationHealth& health) = 0;
  virtual core::Error UpdateOIDCByUUID(const core::Context& ctx, Executor& ex,
                                       const uuidx::UUID& uuid, const std::string& idp_id,
                                       const std::string& dc_idp_id,
                                       const std::string& self_service_panel_url,
                                       const std::string& oidc_client_id,
                                       const core::Secret& oidc_client_secret) = 0;
  virtual core::Error UpdatePartnerInfoByUUID(const core::Context& ctx, Executor& ex,
                                              const uuidx::UUID& uuid,
                                              const uuidx::UUID& partner_uuid,
                                              const std::string& partner_name) = 0;
  virtual core::Error UpdateSelfServicePanelURLByUUID(const core::Context& ctx, Executor& ex,
                                                      const uuidx::UUID& uuid,
                                                      const std::string& url) = 0;
  virtual core::Error UpdateStatusByID(const core::Context& ctx, Executor& ex,
                                       const uuidx::UUID& uuid,
                                       const RegistrationStatus& status) = 0;
  // Compare-and-set of the registration's identity provider and its OpenID Connect client:
  // writes idp_id, oidc_client_id and oidc_client_secret only while idp_id still holds
  // `expected_idp_id` (none: still NULL). The other columns stay as they are, so a concurrent
  // change of them is kept. Returns the number of rows changed (0: idp_id was changed
  // meanwhile, the row is being deleted (unregistered), or it is gone). Passing the expected id as
  // `idp_id` stores a new client of the same provider.
  virtual core::Result<int64_t> UpdateOIDCClientIfIDPID(
      const core::Context& ctx, Executor& ex, const uuidx::UUID& uuid,
      const std::optional<std::string>& expected_idp_id, const std::string& idp_id,
      const std::string& oidc_client_id, const core::Secret& oidc_client_secret) = 0;
  // Renews the lease of the registration's code flow until `term` from now (the database's
  // clock) while the row is pending or configuring; a row in another status, or gone, is left
  // and the renewal is kRegistrationTakenOver: the flow no longer owns it.
  virtual core::Error RenewFlowLease(const core::Context& ctx, Executor& ex,
                                     const uuidx::UUID& uuid, std::chrono::microseconds term) = 0;
  // Marks failed and unhealthy, in one statement, every pending or configuring row whose code
  // flow's lease has ended (or that has none: written before leases existed), and returns them.
  // A row whose lease runs is another process's live flow and stays as it is.
  virtual core::Result<std::vector<DeadFlow>> FailDeadFlows(const core::Context& ctx,
                                                            Executor& ex) = 0;

  // The writes of a code flow. Each changes the row only while it is still in `from` (the
  // status the flow left it in), which no one but the flow sets: a row failed by another
  // daemon, or deleted, matches nothing and the write is kRegistrationTakenOver.
  //
  // The flow's next status.
  virtual core::Error AdvanceFlow(const core::Context& ctx, Executor& ex, const uuidx::UUID& uuid,
                                  const RegistrationStatus& from, const RegistrationStatus& to) = 0;
  // What the cloud made for a configuring row, in one statement: the cloud's registration id,
  // its client (the secret encrypted), the partner, and status registered_no_sso. An empty
  // client id or secret is refused before anything is written.
  virtual core::Error RecordFlowRegistration(const core::Context& ctx, Executor& ex,
                                             const uuidx::UUID& uuid, const uuidx::UUID& rmx_uuid,
                                             const std::string& client_id,
                                             const core::Secret& client_secret,
                                             const uuidx::UUID& partner_uuid,
                                             const std::string& partner_name) = 0;
  // Status failed and health unhealthy, in one statement. A failed row is never written again
  // (but deleted): no write of a flow expects it.
  virtual core::Error FailFlow(const core::Context& ctx, Executor& ex, const uuidx::UUID& uuid,
                               const RegistrationStatus& from) = 0;
  // The same, keeping in the row what the cloud made for it and the flow could not withdraw:
  // the cloud's registration id and its client (the secret encrypted), so that the row's
  // deletion withdraws it. An empty client id or secret is refused before anything is written.
  virtual core::Error FailFlowKeeping(const core::Context& ctx, Executor& ex,
                                      const uuidx::UUID& uuid, const RegistrationStatus& from,
                                      const uuidx::UUID& rmx_uuid, const std::string& client_id,
                                      const core::Secret& client_secret) = 0;
};

}  // namespace database
