// Fixed errors of the repositories, compared by identity along the cause chain.
#pragma once

#include "pkg/core/error.h"

namespace database {

extern const core::Error ErrConfigurationNotFound;   // "configuration not found"
extern const core::Error ErrRegistrationNotFound;    // "registration not found"
extern const core::Error ErrTenantNotFound;          // "tenant not found"
extern const core::Error ErrTenantConflict;          // "tenant conflict"
extern const core::Error ErrInvalidGroupAssignment;  // a group pair set only half
extern const core::Error ErrVADeploymentNotFound;    // "VA deployment not found"

}  // namespace database
