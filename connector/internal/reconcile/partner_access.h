// "partner-access": the partners that stand between a registration's own partner and one of its
// customer tenants (read from the account server's tenant tree) get an admin and a read-only
// group on the tenant's project and their mapping rules on the registration's identity
// providers; partners that no longer stand there lose them.
//
// Access is only taken away on what the pass knows for sure:
// - Partner groups are shared by the whole domain, so the decision is made across all
//   registrations: first every registration gathers the partners its tenants' chains name, then
//   groups are deleted only for partners that no registration found, and a partner's rules leave
//   a provider only when no registration using that provider found it.
// - Partners of tenants the pass leaves alone (disabled, soft-deleted, held by a task, not
//   readable) are kept: neither granted nor torn down until the tenant is gone.
// - A registration whose chains or pricing modes could not all be read tears nothing down that
//   it has seen, and its providers lose no rule in that run.
// - A partner's groups are found from the stored partner-group map first when they are given
//   roles; a departed partner's roles are revoked from the groups its names find (and from
//   those the map names), since a revocation on a group that is gone answers not-found. A
//   failed look-up by name is a failure (the tenant's stored grants stay), never "no group".
// - The map is written at the end of the pass on the cleanup context, so that the ids of groups
//   made before the pass's context ended are kept.
// - Rules are removed by the partner's group names only, and only canonical UUIDs count as
//   partner ids, so a tenant's own rules and groups are never taken for a partner's.
// - Only an explicit pricing mode other than "production" revokes image_upload.
// Every write for a tenant happens under its tenant lock (a busy one is skipped, and the result
// is incomplete); every rule write holds the provider's lock.
//
// A pass over a healed cluster only reads: the account server once per tenant and pass (however
// many customers a partner has, a few reads at a time), the partners' project roles and each
// identity provider once per pass, and a tenant whose partners are all in place is neither
// locked nor read again.
#pragma once

#include <memory>
#include <vector>

#include "connector/internal/reconcile/deps.h"
#include "connector/internal/reconcile/factories.h"
#include "connector/internal/reconcile/reconciler.h"
#include "connector/internal/reconcile/registration_reconcile.h"
#include "pkg/jsonrec/field.h"

namespace reconcile {

// The entries name what was left or what failed: a tenant, an identity provider (its rules
// could not be read) or a registration.
struct PartnerAccessResult {
  int processed = 0;
  int granted = 0;
  int revoked = 0;
  std::vector<RegistrationReconcileFailure> failures;
  std::vector<RegistrationReconcileSkip> skipped;
  bool Incomplete() const { return !failures.empty() || !skipped.empty(); }
};

constexpr auto JsonFields(jsonrec::Tag<PartnerAccessResult>) {
  return jsonrec::Fields(jsonrec::Required("processed", &PartnerAccessResult::processed),
                         jsonrec::Required("granted", &PartnerAccessResult::granted),
                         jsonrec::Required("revoked", &PartnerAccessResult::revoked),
                         jsonrec::OmitEmpty("failures", &PartnerAccessResult::failures),
                         jsonrec::OmitEmpty("skipped", &PartnerAccessResult::skipped));
}

std::shared_ptr<const Reconciler> NewPartnerAccess(Deps deps, AccountServerFactory account_server);

}  // namespace reconcile
