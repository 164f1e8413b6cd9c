#include "connector/internal/database/sentinels.h"

namespace database {

const core::Error ErrConfigurationNotFound = core::New("configuration not found");
const core::Error ErrRegistrationNotFound = core::New("registration not found");
const core::Error ErrTenantNotFound = core::New("tenant not found");
const core::Error ErrTenantConflict = core::New("tenant conflict");
const core::Error ErrInvalidGroupAssignment =
    core::New("group assignment must have ID and Name set together within each pair");
const core::Error ErrVADeploymentNotFound = core::New("VA deployment not found");

}  // namespace database
