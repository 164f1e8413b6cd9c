// The string-valued enums of the schema. Each holds any text (an unknown value reaches the
// server, which refuses it); the constants are the values of the PostgreSQL enum types.
#pragma once

#include <string>
#include <string_view>

namespace database {

// The Derived parameter is used only to make each enum's base a distinct type, so the friend
// operator== of one enum takes only that enum, and comparing, say, a RegistrationStatus with a
// VADeploymentStatus does not compile even though both have a "failed" value.
template <class Derived>
class StringEnum {
 public:
  // A default-built value holds empty text, which empty() reports; none of the constants below is
  // empty.
  StringEnum() = default;
  // Explicit, so a plain string never turns into an enum unnoticed; the text is not checked
  // against the constants here.
  explicit StringEnum(std::string v) : value_(std::move(v)) {}
  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }
  // Compares the text alone, so RegistrationStatus{"failed"} equals RegistrationStatus::kFailed.
  friend bool operator==(const StringEnum& a, const StringEnum& b) = default;

 private:
  std::string value_;
};

// The inherited constructors let each enum be built from text as its base is, while keeping a type
// of its own.
struct RegistrationType : StringEnum<RegistrationType> {
  using StringEnum::StringEnum;
  static const RegistrationType kPrimary, kSecondary;
};
// Inline definitions of the static members give one object per constant across all translation
// units, defined in the header with no separate source file.
inline const RegistrationType RegistrationType::kPrimary{"primary"};
inline const RegistrationType RegistrationType::kSecondary{"secondary"};

struct RegistrationStatus : StringEnum<RegistrationStatus> {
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

struct RegistrationHealth : StringEnum<RegistrationHealth> {
  using StringEnum::StringEnum;
  static const RegistrationHealth kHealthy, kUnhealthy;
};
inline const RegistrationHealth RegistrationHealth::kHealthy{"healthy"};
inline const RegistrationHealth RegistrationHealth::kUnhealthy{"unhealthy"};

struct TenantKind : StringEnum<TenantKind> {
  using StringEnum::StringEnum;
  static const TenantKind kPartner, kCustomer;
};
inline const TenantKind TenantKind::kPartner{"partner"};
inline const TenantKind TenantKind::kCustomer{"customer"};

struct TenantStatus : StringEnum<TenantStatus> {
  using StringEnum::StringEnum;
  // TenantStatus::kError and RegistrationStatus::kError hold the same text but are of different
  // types and never compare with each other.
  static const TenantStatus kProvisioning, kProvisioned, kDeprovisioning, kError, kSoftDeleted,
      kDisabled;
};
inline const TenantStatus TenantStatus::kProvisioning{"provisioning"};
inline const TenantStatus TenantStatus::kProvisioned{"provisioned"};
inline const TenantStatus TenantStatus::kDeprovisioning{"deprovisioning"};
inline const TenantStatus TenantStatus::kError{"error"};
inline const TenantStatus TenantStatus::kSoftDeleted{"soft_deleted"};
inline const TenantStatus TenantStatus::kDisabled{"disabled"};

struct VADeploymentStatus : StringEnum<VADeploymentStatus> {
  using StringEnum::StringEnum;
  static const VADeploymentStatus kDeploying, kDeployed, kFailed, kDeleted;
};
inline const VADeploymentStatus VADeploymentStatus::kDeploying{"deploying"};
inline const VADeploymentStatus VADeploymentStatus::kDeployed{"deployed"};
inline const VADeploymentStatus VADeploymentStatus::kFailed{"failed"};
inline const VADeploymentStatus VADeploymentStatus::kDeleted{"deleted"};

}  // namespace database
