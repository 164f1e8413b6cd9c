// The single sign-on setup of a registration (PATCH /registrations/{id}): ZVMS issues the
// registration's OpenID Connect client; the connector's domain on the cluster's panel gets two
// identity providers, the per-datacenter global one (issuer named by ZVMS, name "Korvane Global
// IdP - <datacenter url>") and the datacenter one ("Korvane DC IdP", issuer the datacenter URL),
// both letting the partner's administrators in through "domain-admin"; ZVMS learns the login
// URL; the row stores the client and both provider ids and becomes registered, and
// registration-changed is published.
//
// Every step finds before it creates, so a repeated run converges on the same providers. The
// providers' rules are shared with the tenants' rule writers: they are changed only through the
// identity-provider manager, under the providers' rule locks, and existing rules are kept. One
// setup runs at a time in the process, so two requests at once cannot both create a provider.
// The client that ZVMS issues is stored as soon as it is known, so a later failure leaves no
// stale secret in the row.
//
// A deletion may begin while the setup runs (no transaction is held across a call to ZVMS or
// the panel): the row is looked at again before each change at either, and every write to it
// leaves a row being deleted as it is. A setup that finds its registration being deleted (or
// gone) stops, removes the providers it created at the panel (those it found stay), and
// answers as one refused from the start.
#pragma once

#include <string>

#include "connector/internal/logic/registration.h"
#include "connector/internal/reconcile/factories.h"
#include "connector/internal/unit/ctrlapiunit/controller/bootstrap.h"
#include "connector/internal/unit/ctrlapiunit/controller/domain.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/uuidx/uuid.h"

namespace controller {

// Single sign-on is set up for a registration in status registered or registered_no_sso only:
// "registration <uuid> has invalid status <status>, expected registered or registered_no_sso";
// one being deleted (unregistered) is logic::BeingDeleted.
core::Error CheckSetupStatus(const logic::Registration& reg);

// The name of the global identity provider of the datacenter at `datacenter_url`.
std::string GlobalIdpName(const std::string& datacenter_url);

// Sets up single sign-on for the registration `id` with the self-service panel at `url` (checked
// and stripped of trailing slashes, see NormalizeSelfServicePanelURL). `bootstrap` runs first;
// `factories` give the ZVMS client of the registration and the panel's identity-provider
// manager. The registration model's not-found passes unchanged.
core::Error UpdateSelfServicePanelURL(const core::Context& ctx, const Domain& domain,
                                      const reconcile::Factories& factories,
                                      const Bootstrap& bootstrap, const uuidx::UUID& id,
                                      const std::string& url);

}  // namespace controller
