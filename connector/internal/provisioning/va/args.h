// The arguments of the per-tenant appliance deployer's operations.
#pragma once

#include <string>

#include "connector/pkg/va/vadeploy/activity_kind.h"
#include "pkg/core/secret.h"
#include "pkg/uuidx/uuid.h"

namespace va {

struct CommonArgs {
  uuidx::UUID TenantUUID;
  // The tenant's project on the cluster; only logged.
  std::string KPXProjectID;
  // The tenant's project name; goes into the appliance's cluster credentials.
  std::string KPXProjectName;
  // The tenant in the cloud under which the appliance's agent registers; empty: none.
  std::string VAPersonalTenantIDStr;
};

struct DeployArgs : CommonArgs {
  // The token with which the appliance registers in the cloud.
  core::Secret RegistrationToken;
  // The appliance's service user on the cluster.
  std::string VAUserName;
  core::Secret VAUserPassword;
  // The volume type of the appliance's boot volume.
  std::string StoragePolicyName;
  // The progress receivers of the run's two activities; absent: reports are dropped.
  vadeploy::NewActivityFunc NewActivity;
};

struct DeleteArgs : CommonArgs {
  uuidx::UUID DeploymentID;
  // The VM to delete.
  std::string KPXVMID;
};

}  // namespace va
