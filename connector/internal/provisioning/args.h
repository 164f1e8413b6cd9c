// The argument records of the tenant operations, built by the task handlers from a task's
// parameters.
#pragma once

#include <optional>
#include <string>

#include "connector/internal/database/enums.h"
#include "connector/internal/provisioning/kpx/quotas.h"
#include "connector/pkg/va/vadeploy/activity_kind.h"
#include "pkg/uuidx/uuid.h"

namespace provisioning {

struct TenantRef {
  uuidx::UUID uuid;
  database::TenantKind kind;  // partner or customer
  std::string name;
};

struct TenantProvisionArgs {
  TenantRef tenant;
  // The nil UUID when the tenant has no parent.
  TenantRef parent_tenant;
  kpx::Quotas quotas;
  bool internet_access = false;
  bool image_upload = false;
  // The credential of the cloud's credential store that holds the appliance's registration
  // token.
  std::string registration_token_credential_id;
  // The cloud tenant under which the appliance's agent registers.
  std::string va_personal_tenant_id;
  // Opens the progress receiver of one activity of the appliance deployment.
  vadeploy::NewActivityFunc new_activity;
};

struct UpdateQuotasArgs {
  kpx::Quotas quotas;
  bool internet_access = false;
  // Absent: the image_upload role stays as it is.
  std::optional<bool> image_upload;
};

struct RedeployVAArgs {
  uuidx::UUID tenant_uuid;
  std::string registration_token_credential_id;
  std::string va_personal_tenant_id;
  vadeploy::NewActivityFunc new_activity;
};

}  // namespace provisioning
