// "tenant-group-backfill": every live tenant gets its three project SSO groups (admin "grp-<p>",
// reader "-ro", support operator "-so") on the cluster and their six ids and names in its row.
// Tenants of older connectors may lack some or all of them; the reader and image-upload passes
// need the admin group, so this one runs before them.
//
// A tenant that already has all six pointers costs no cluster call. A tenant that a task holds
// is skipped with "tenant busy" (the result is then incomplete, so the next boot runs the pass
// again); the others are taken one by one under their tenant lock and read again under it, so
// that a tenant deprovisioned meanwhile is left alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connector/internal/reconcile/deps.h"
#include "connector/internal/reconcile/reconciler.h"
#include "pkg/jsonrec/field.h"

namespace reconcile {

struct TenantBackfillSkip {
  std::string tenant_uuid;
  std::string reason;
};

struct TenantBackfillFail {
  std::string tenant_uuid;
  std::string error;
};

struct TenantGroupBackfillResult {
  int healed = 0;
  int already_set = 0;
  std::vector<TenantBackfillSkip> skipped;
  std::vector<TenantBackfillFail> failures;
  // A tenant without a project stays skipped for good and leaves no work; a failed or busy
  // one does.
  bool Incomplete() const;
};

constexpr auto JsonFields(jsonrec::Tag<TenantBackfillSkip>) {
  return jsonrec::Fields(jsonrec::Required("tenant_uuid", &TenantBackfillSkip::tenant_uuid),
                         jsonrec::Required("reason", &TenantBackfillSkip::reason));
}

constexpr auto JsonFields(jsonrec::Tag<TenantBackfillFail>) {
  return jsonrec::Fields(jsonrec::Required("tenant_uuid", &TenantBackfillFail::tenant_uuid),
                         jsonrec::Required("error", &TenantBackfillFail::error));
}

constexpr auto JsonFields(jsonrec::Tag<TenantGroupBackfillResult>) {
  return jsonrec::Fields(jsonrec::Required("healed", &TenantGroupBackfillResult::healed),
                         jsonrec::Required("already_set", &TenantGroupBackfillResult::already_set),
                         jsonrec::OmitEmpty("skipped", &TenantGroupBackfillResult::skipped),
                         jsonrec::OmitEmpty("failures", &TenantGroupBackfillResult::failures));
}

// The reason of a tenant that has no project to hang its groups on.
inline constexpr char kNoProjectReason[] =
    "tenant has no kpx project id/name; cannot heal group pointers";

std::shared_ptr<const Reconciler> NewTenantGroupBackfill(Deps deps);

}  // namespace reconcile
