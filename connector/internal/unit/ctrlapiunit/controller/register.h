// Register: the start of a registration with the cloud. The cluster is bootstrapped first (on
// every call, before anything is checked or stored), then the registration row is created in
// status pending, the identity provider of its datacenter hands out a device code, and the
// code flow (code_flow.h) is scheduled under "registration-code-job-<uuid>". The answer holds
// the codes and the consent URL at once; the flow goes on in the background. A failure after
// the row was made removes the row again.
#pragma once

#include "connector/internal/logic/registration.h"
#include "connector/internal/unit/ctrlapiunit/controller/bootstrap.h"
#include "connector/internal/unit/ctrlapiunit/controller/controller.h"
#include "connector/internal/unit/ctrlapiunit/controller/domain.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace controller {

// Errors: "failed to ensure zarn velt domain with projects: ", "failed to parse datacenter
// URL: ", "failed to create registration: ", "failed to acquire device code: ", "failed to
// schedule registration: ", each with its cause; when the row cannot be removed after one of
// the last two, "failed to delete registration after creation failure: <deletion error>,
// original error: <error>" (both found by core::Is).
core::Result<RegistrationResult> Register(const core::Context& ctx, const Domain& domain,
                                          const Bootstrap& bootstrap,
                                          const logic::RegistrationParams& params);

}  // namespace controller
