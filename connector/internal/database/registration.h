// The row record of the registrations table: every column, filled by column name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "connector/internal/database/enums.h"
#include "connector/internal/database/param.h"
#include "connector/internal/database/rows.h"
#include "connector/internal/database/secrets.h"
#include "pkg/core/result.h"
#include "pkg/uuidx/uuid.h"

namespace database {

struct Registration {
  int64_t ID = 0;
  uuidx::UUID UUID;
  std::string RegisteredName;
  std::string DatacenterURL;
  std::optional<std::string> AdminPanelURL;
  std::optional<std::string> SelfServicePanelURL;
  std::optional<std::string> ClientID;
  database::ClientSecret ClientSecret;
  std::optional<std::string> IDPID;
  std::optional<std::string> DCIDPID;
  std::optional<std::string> OIDCClientID;
  database::OIDCClientSecret OIDCClientSecret;
  // NULL and the empty text read as the nil UUID.
  uuidx::UUID RMXRegistrationUUID;
  RegistrationType Type;
  uuidx::UUID PartnerID;
  std::optional<std::string> PartnerName;
  RegistrationStatus Status;
  RegistrationHealth Health;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};

// Reads a registrations row (all columns), decrypting the secrets with `keys`.
core::Result<Registration> ScanRegistration(const Row& row, const SecretKeys& keys);

}  // namespace database
