// Registrations as the registration model hands them out: absent values are absent and
// secrets are plain (decrypted) core::Secret values, which never print.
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
#include "pkg/core/secret.h"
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

// "registration not found"; a different value from database::kRegistrationNotFound.
extern const core::Error kRegistrationNotFound;
// Create's refusals, in words for the operator: "another registration is pending or being
// configured" (one registration at a time is in its code flow) and "this datacenter is
// registered already" (one registration per datacenter URL, whatever its status).
extern const core::Error kRegistrationInCodeFlow;
extern const core::Error kDatacenterRegistered;
// Create's refusal while the primary registration is being deleted (a new one would be a
// secondary of a registration about to go): "the primary registration is being deleted;
// register again once it is gone".
extern const core::Error kPrimaryBeingDeleted;
// The refusal of a registration for a datacenter whose registration is being deleted (status
// unregistered), instead of kDatacenterRegistered: "the registration of this datacenter is
// being deleted (status unregistered); register again once it is gone".
extern const core::Error kDatacenterBeingDeleted;

// The refusal of every change but the deletion's to a registration whose deletion has begun
// (status unregistered): "registration is being deleted (status unregistered)". BeingDeleted
// names the registration: "registration <uuid> is being deleted (status unregistered)", found
// by core::Is as kRegistrationBeingDeleted.
extern const core::Error kRegistrationBeingDeleted;
core::Error BeingDeleted(const uuidx::UUID& uuid);

struct RegistrationParams {
  std::string datacenter_url;
  std::string registration_name;
  std::optional<std::string> admin_panel_url;  // accepted, not stored
  std::optional<std::string> self_service_panel_url;
};

struct Registration {
  int64_t id = 0;
  uuidx::UUID uuid;
  std::string registered_name;
  std::string datacenter_url;
  std::optional<std::string> client_id;
  std::optional<core::Secret> client_secret;
  std::optional<uuidx::UUID> rmx_registration_uuid;
  std::optional<std::string> idp_id;
  std::optional<std::string> dc_idp_id;
  std::optional<std::string> oidc_client_id;
  std::optional<core::Secret> oidc_client_secret;
  std::optional<std::string> admin_panel_url;
  std::optional<std::string> self_service_panel_url;
  RegistrationType type;
  std::optional<std::string> partner_id;  // canonical UUID text
  std::optional<std::string> partner_name;
  RegistrationStatus status;
  HealthStatus health;
  database::TimePoint created_at{};
  database::TimePoint updated_at{};
};

Registration FromDatabase(const database::Registration& row);
// The same, taking the row's texts instead of copying them.
Registration FromDatabase(database::Registration&& row);

// What one agent unit needs of its registration and of the configuration row.
struct InfraInfo {
  int64_t id = 0;
  uuidx::UUID infra_id;
  std::string rmx_infra_id;  // '' when absent
  std::string datacenter_url;
  std::string client_id;
  core::Secret client_secret;  // empty when absent
  std::string partner_id;
  std::string domain_id;
  std::string domain_name;
  std::string default_storage_policy_id;
  std::string va_flavor_id;
  std::vector<std::string> va_network_ids;
  std::string va_project_id;
  std::string va_project_name;
  RegistrationType type;
};

// What a token parser of `registered` trusts, as one text: "<datacenter URL>\n<OIDC client
// id>\n" for each registration (an empty id for none), in byte order of the URL and then the
// id. The registrations table gives the same text for its registered rows.
std::string TrustFingerprintOf(const std::vector<Registration>& registered);

InfraInfo MakeInfraInfo(const Registration& reg, const database::ZarnVeltConfiguration& cfg);

}  // namespace logic
