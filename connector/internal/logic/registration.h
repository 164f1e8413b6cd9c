// Registrations as the registration model hands them out: absent values are absent and
// secrets are plain text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/database/enums.h"
#include "connector/internal/database/param.h"
#include "connector/internal/database/registration.h"
#include "connector/internal/database/zv_configuration.h"
#include "pkg/core/error.h"
#include "pkg/uuidx/uuid.h"

namespace logic {

struct RegistrationType : database::StringEnum<RegistrationType> {
  using StringEnum::StringEnum;
  static const RegistrationType kPrimary, kSecondary;
};
inline const RegistrationType RegistrationType::kPrimary{"primary"};
inline const RegistrationType RegistrationType::kSecondary{"secondary"};

struct RegistrationStatus : database::StringEnum<RegistrationStatus> {
  using StringEnum::StringEnum;
  static const RegistrationStatus kRegistered, kRegisteredNoSSO, kUnregistered, kPending,
      kConfiguring, kFailed, kError;
};
inline const RegistrationStatus RegistrationStatus::kRegistered{"registered"};
inline const RegistrationStatus RegistrationStatus::kRegisteredNoSSO{"registered_no_sso"};
inline const RegistrationStatus RegistrationStatus::kUnregistered{"unregistered"};
inline const RegistrationStatus RegistrationStatus::kPending{"pending"};
inline const RegistrationStatus RegistrationStatus::kConfiguring{"configuring"};
inline const RegistrationStatus RegistrationStatus::kFailed{"failed"};
inline const RegistrationStatus RegistrationStatus::kError{"error"};

struct HealthStatus : database::StringEnum<HealthStatus> {
  using StringEnum::StringEnum;
  static const HealthStatus kHealthy, kUnhealthy;
};
inline const HealthStatus HealthStatus::kHealthy{"healthy"};
inline const HealthStatus HealthStatus::kUnhealthy{"unhealthy"};

// "registration not found"; a different value from database::ErrRegistrationNotFound.
extern const core::Error ErrRegistrationNotFound;

struct RegistrationParams {
  std::string DatacenterURL;
  std::string RegistrationName;
  std::optional<std::string> AdminPanelURL;  // accepted, not stored
  std::optional<std::string> SelfServicePanelURL;
};

struct Registration {
  int64_t ID = 0;
  uuidx::UUID UUID;
  std::string RegisteredName;
  std::string DatacenterURL;
  std::optional<std::string> ClientID;
  std::optional<std::string> ClientSecret;
  std::optional<uuidx::UUID> RMXRegistrationUUID;
  std::optional<std::string> IDPID;
  std::optional<std::string> DCIDPID;
  std::optional<std::string> OIDCClientID;
  std::optional<std::string> OIDCClientSecret;
  std::optional<std::string> AdminPanelURL;
  std::optional<std::string> SelfServicePanelURL;
  RegistrationType Type;
  std::optional<std::string> PartnerID;  // canonical UUID text
  std::optional<std::string> PartnerName;
  RegistrationStatus Status;
  HealthStatus Health;
  database::TimePoint CreatedAt{};
  database::TimePoint UpdatedAt{};
};

Registration FromDatabase(const database::Registration& row);

// What one agent unit needs of its registration and of the configuration row.
struct InfraInfo {
  int64_t ID = 0;
  uuidx::UUID InfraID;
  std::string RMXInfraID;  // '' when absent
  std::string DatacenterURL;
  std::string ClientID;
  std::string ClientSecret;
  std::string PartnerID;
  std::string DomainID;
  std::string DomainName;
  std::string DefaultStoragePolicyID;
  std::string VAFlavorID;
  std::vector<std::string> VANetworkIDs;
  std::string VAProjectID;
  std::string VAProjectName;
  RegistrationType Type;
};

InfraInfo MakeInfraInfo(const Registration& reg, const database::ZarnVeltConfiguration& cfg);

}  // namespace logic
