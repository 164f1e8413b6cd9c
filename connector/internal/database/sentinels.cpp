/*
 * Defines each repository sentinel error once, so that callers can match it by identity along a
 * wrapped cause chain. Their texts are what the messages show.
 */
#include "connector/internal/database/sentinels.h"

namespace database {

const core::Error kConfigurationNotFound = core::New("configuration not found");
const core::Error kRegistrationNotFound = core::New("registration not found");
const core::Error kTenantNotFound = core::New("tenant not found");
const core::Error kTenantConflict = core::New("tenant conflict");
const core::Error kInvalidGroupAssignment =
    core::New("group assignment must have ID and Name set together within each pair");
const core::Error kVADeploymentNotFound = core::New("VA deployment not found");
const core::Error kRegistrationTakenOver = core::New("registration taken over");

}  // namespace database
