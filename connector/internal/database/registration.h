// The row record of the registrations table: every column, filled by column name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "connector/internal/database/enums.h"
#include "connector/internal/database/param.h"
#include "connector/internal/database/row_reader.h"
#include "connector/internal/database/rows.h"
#include "connector/internal/database/secrets.h"
#include "pkg/core/result.h"
#include "pkg/uuidx/uuid.h"

namespace database {

struct Registration {
  int64_t id = 0;
  uuidx::UUID uuid;
  std::string registered_name;
  std::string datacenter_url;
  std::optional<std::string> admin_panel_url;
  std::optional<std::string> self_service_panel_url;
  std::optional<std::string> client_id;
  database::ClientSecret client_secret;
  std::optional<std::string> idp_id;
  std::optional<std::string> dc_idp_id;
  std::optional<std::string> oidc_client_id;
  database::OIDCClientSecret oidc_client_secret;
  // NULL and the empty text read as the nil UUID.
  uuidx::UUID rmx_registration_uuid;
  RegistrationType type;
  uuidx::UUID partner_id;
  std::optional<std::string> partner_name;
  RegistrationStatus status;
  RegistrationHealth health;
  TimePoint created_at{};
  TimePoint updated_at{};
  // The end of the code flow's lease (database::Registrations::RenewFlowLease); read only.
  std::optional<TimePoint> flow_expires_at;

  friend bool operator==(const Registration&, const Registration&) = default;
};

// What a read of registrations rows does with their two secret columns.
enum class SecretColumns {
  kDecrypt,  // decrypted with the keys
  // Neither looked at nor decrypted, for a reader that shows no secret: the record's secrets
  // are absent, and a stored secret that the keys cannot decrypt does not fail the read.
  kLeftSealed,
};

// Reads a registrations row (all columns), decrypting the secrets with `keys` unless
// `secrets` leaves them sealed. `plan`, when given, serves every row of the row's result.
core::Result<Registration> ScanRegistration(const Row& row, const SecretKeys& keys,
                                            SecretColumns secrets = SecretColumns::kDecrypt,
                                            ColumnPlan* plan = nullptr);

}  // namespace database
