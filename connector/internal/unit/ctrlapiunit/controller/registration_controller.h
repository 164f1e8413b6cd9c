// The registration controller: what the registration routes of the control API call. Reading
// and listing pass the registration model's answers on; Delete withdraws a registration from
// ZVMS and removes its row; RedeployVA asks ZVMS to redeploy one tenant's appliance; Register
// starts a registration and its code flow (register.h); UpdateSelfServicePanelURL sets up
// single sign-on (sso_setup.h).
//
// Delete refuses, before anything is sent to ZVMS: the primary registration while secondary
// ones exist; a registration whose tenants are still on the cluster, unless forced (then every
// tenant left is logged with its project); a registration whose ZVMS withdrawal cannot be
// made (no client credentials, or ZVMS fails), unless forced. The tenants are checked, and
// ZVMS is told, in the transaction that removes the row, with the row and its tenants' rows
// locked from before the check until the row is gone: a tenant written meanwhile, by any
// daemon on the database, waits and is then refused for want of a registration, and a
// refusal leaves the registration at ZVMS. A registration in its code flow has its flow
// cancelled and waited for (and, when pending, its start in this process) before the lock,
// so what the flow registered with ZVMS meanwhile is in the locked row and withdrawn too. A row
// that ZVMS knows is withdrawn whatever its status. After the row is gone,
// registration-changed is published, so that agent control stops the registration's agent
// unit; a failing publish is logged only, since the deletion has happened.
//
// UpdateSelfServicePanelURL reads the row before anything else: an unknown registration, or
// one that is not registered (or registered_no_sso), is refused before the cluster bootstrap.
#pragma once

#include <memory>
#include <string>

#include "connector/internal/reconcile/deps.h"
#include "connector/internal/reconcile/factories.h"
#include "connector/internal/reconcile/registry.h"
#include "connector/internal/unit/ctrlapiunit/controller/bootstrap.h"
#include "connector/internal/unit/ctrlapiunit/controller/controller.h"
#include "connector/internal/unit/ctrlapiunit/controller/domain.h"

namespace controller {

// The name of a registration's code-flow job: "registration-code-job-<uuid>".
std::string CodeJobName(const uuidx::UUID& registration);

// The reconcilers' dependencies: the domain's store, configuration store, hub and model.
reconcile::Deps ReconcileDeps(const Domain& domain);

// `factories` build the outbound clients of one registration (ZVMS for Delete and RedeployVA)
// and serve the reconcilers of the registry that the controller builds. `bootstrap` is the
// cluster bootstrap that Register and UpdateSelfServicePanelURL run first; empty means the
// real one over `domain` (tests give their own).
std::shared_ptr<RegistrationController> NewRegistrationController(Domain domain,
                                                                  reconcile::Factories factories,
                                                                  Bootstrap bootstrap = {});

}  // namespace controller
