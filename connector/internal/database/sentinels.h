// Fixed errors of the repositories, compared by identity along the cause chain.
#pragma once

#include "pkg/core/error.h"

namespace database {

extern const core::Error kConfigurationNotFound;   // "configuration not found"
extern const core::Error kRegistrationNotFound;    // "registration not found"
extern const core::Error kTenantNotFound;          // "tenant not found"
extern const core::Error kTenantConflict;          // "tenant conflict"
extern const core::Error kInvalidGroupAssignment;  // a group pair set only half
extern const core::Error kVADeploymentNotFound;    // "VA deployment not found"
// A conditional write of a registration's code flow matched no row: the row left the state the
// flow expects (another daemon failed it, an operator deleted it).
extern const core::Error kRegistrationTakenOver;  // "registration taken over"

}  // namespace database
