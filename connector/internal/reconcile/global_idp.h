// "global-idp": every registration with single sign-on gets an identity provider of its own on
// the panel, named "Korvane Global IdP - <datacenter URL>". Registrations made by older
// versions can share one provider, or point at one that is gone or carries another name; each
// of those is healed: its OpenID Connect client (the stored one, or a new one from ZVMS, stored
// at once), its own provider found by name or created with the partner as owner, the mapping
// rules of its tenants written onto it, the login URL sent to ZVMS, and only then the new
// provider id stored by compare-and-set on the id read at the start. The other units learn of
// the change through registration-changed, so the tenant operations that started meanwhile
// write their rules onto the new provider too.
//
// The registration's tenants are held under their tenant locks from the rule writes to the
// stored id, so no task writes or removes a tenant's rules on the old provider in between; a
// busy tenant leaves the registration for the next run (a failure: the result is incomplete).
// Nothing is deleted: the provider a registration leaves stays as it is.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connector/internal/provisioning/tenant_locks.h"
#include "connector/internal/reconcile/deps.h"
#include "connector/internal/reconcile/factories.h"
#include "connector/internal/reconcile/reconciler.h"
#include "connector/internal/reconcile/registration_reconcile.h"
#include "pkg/core/secret.h"
#include "pkg/jsonrec/field.h"

namespace reconcile {

struct GlobalIDPResult {
  int healed = 0;
  int already_own = 0;
  std::vector<RegistrationReconcileSkip> skipped;
  std::vector<RegistrationReconcileFailure> failures;
  // Skipped registrations are not eligible: they leave nothing to do later.
  bool Incomplete() const { return !failures.empty(); }
};

constexpr auto JsonFields(jsonrec::Tag<GlobalIDPResult>) {
  return jsonrec::Fields(jsonrec::Required("healed", &GlobalIDPResult::healed),
                         jsonrec::Required("already_own", &GlobalIDPResult::already_own),
                         jsonrec::OmitEmpty("skipped", &GlobalIDPResult::skipped),
                         jsonrec::OmitEmpty("failures", &GlobalIDPResult::failures));
}

// The name of a registration's own identity provider is this prefix and its datacenter URL.
inline constexpr char kGlobalIdpNamePrefix[] = "Korvane Global IdP - ";

// Why a registration is left out by the passes that need its single sign-on.
inline constexpr char kNoInfraUUIDReason[] = "registration has no ZVMS infrastructure uuid";
inline constexpr char kNoIdpIDReason[] =
    "registration has no Keystone IdP entity id (SSO not configured)";
inline constexpr char kNoSelfServiceURLReason[] = "registration has no self-service panel URL";
inline constexpr char kNoPartnerIDReason[] = "registration has no partner id";
// A registration being deleted is acted on by its deletion alone: every pass over the
// registrations leaves it out.
inline constexpr char kBeingDeletedReason[] = "registration is being deleted (status unregistered)";

// "registration was concurrently re-pointed (idp_id changed); will retry next pass".
extern const core::Error kConcurrentlyRepointed;

// The single sign-on login URL of a registration: "<self-service URL>/login/<domain>/<idp>".
std::string SSOLoginURL(const std::string& self_service_panel_url, const std::string& domain_name,
                        const std::string& idp_id);

// The tenants of a registration that a heal holds, by uuid.
using HeldTenants = std::map<uuidx::UUID, provisioning::TenantLocks::Guard>;

// The two steps a test may replace (empty: the reconciler's own).
struct GlobalIDPSteps {
  // Writes the mapping rules of the held tenants of the registration onto the provider.
  std::function<core::Error(const core::Context& ctx, const std::string& domain_id,
                            const logic::Registration& reg, const std::string& idp_id,
                            const HeldTenants& held)>
      apply_mappings;
  // Stores the new provider id and client while the row's idp_id is still `expected_idp_id`;
  // false when it was not.
  std::function<core::Result<bool>(const core::Context& ctx, const logic::Registration& reg,
                                   const std::string& expected_idp_id, const std::string& idp_id,
                                   const std::string& client_id, const core::Secret& client_secret)>
      persist;
};

std::shared_ptr<const Reconciler> NewGlobalIDP(Deps deps, ZarnVeltServiceFactory zarnvelt_service,
                                               KPXClusterFactory kpx_cluster,
                                               GlobalIDPSteps steps = {});

}  // namespace reconcile
