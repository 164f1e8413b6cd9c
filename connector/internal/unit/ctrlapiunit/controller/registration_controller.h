// The registration controller: what the registration routes of the control API call. Reading
// and listing pass the registration model's answers on; Delete withdraws a registration from
// ZVMS and removes its row; RedeployVA asks ZVMS to redeploy one tenant's appliance; Register
// starts a registration and its code flow (register.h); UpdateSelfServicePanelURL sets up
// single sign-on (sso_setup.h).
//
// Delete refuses, before anything is sent to ZVMS: the primary registration while secondary
// ones exist; a registration whose tenants are still on the cluster, unless forced (then every
// tenant left is logged with its project); a registration whose ZVMS withdrawal cannot be made
// (no client credentials), unless forced. A registration in its code flow has its flow
// cancelled and waited for (and, when pending, its start in this process) first, so what the
// flow registered with ZVMS meanwhile is in the row and withdrawn too. The checks run in one
// short transaction that locks the row and its tenants' rows and, when ZVMS knows the
// registration (whatever its status), marks the row unregistered: from then on no tenant row
// is written for it and no registration made beside it, by any daemon on the database. A row
// that ZVMS does not know is removed in that transaction. No transaction is held while ZVMS
// withdraws the registration: the withdrawal runs on the cleanup context (neither the client
// leaving nor a stop within its grace cuts it), then the row is removed. Registration-changed
// is published once the row is unregistered (agent control stops the registration's agent unit
// before ZVMS withdraws it) and once it is gone; a failing publish is logged only.
//
// A deletion once begun is finished, never undone: a withdrawal that fails (without force) or
// is cut, or a removal that fails, leaves the row unregistered, and a later DELETE (which
// checks nothing again) or FinishDeletions at the next start finishes it; ZVMS's not-found
// counts as withdrawn. An unregistered row is listed and read with its status; a self-service
// panel URL update and a VA redeploy refuse it, and no status write of the SSO setup changes it.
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
