// "reader-support-operator-groups": every live tenant with an admin group gets its reader
// ("-ro") and support-operator ("-so") groups on the cluster and in its row, and both identity
// providers of its registration (the global one, then the datacenter's) get the tenant's three
// mapping rules.
//
// Tenants are taken under their tenant lock: a tenant a task holds is skipped (counted in
// tenants_skipped, so the result is incomplete) and gets neither groups nor rules from this
// pass; its task writes them. The tenant list is read again while the locks are held and only
// the tenants held and still live there get rules, so a tenant deprovisioned in between never
// gets its rules back. Rules a provider already holds as wanted are not written again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connector/internal/reconcile/deps.h"
#include "connector/internal/reconcile/reconciler.h"
#include "pkg/jsonrec/field.h"

namespace reconcile {

struct IDPMappingFailure {
  std::string idp_id;
  std::string error;
};

struct TenantGroupFailure {
  std::string tenant_uuid;
  std::string error;
};

struct ReaderSupportOperatorGroupsResult {
  int reader_groups_created = 0;
  int support_operator_groups_created = 0;
  int tenants_already_complete = 0;
  int tenants_skipped = 0;
  int idp_mappings_refreshed = 0;
  std::vector<IDPMappingFailure> idp_mapping_failures;
  std::vector<TenantGroupFailure> tenant_failures;
  bool Incomplete() const {
    return tenants_skipped > 0 || !tenant_failures.empty() || !idp_mapping_failures.empty();
  }
};

constexpr auto JsonFields(jsonrec::Tag<IDPMappingFailure>) {
  return jsonrec::Fields(jsonrec::Required("idp_id", &IDPMappingFailure::idp_id),
                         jsonrec::Required("error", &IDPMappingFailure::error));
}

constexpr auto JsonFields(jsonrec::Tag<TenantGroupFailure>) {
  return jsonrec::Fields(jsonrec::Required("tenant_uuid", &TenantGroupFailure::tenant_uuid),
                         jsonrec::Required("error", &TenantGroupFailure::error));
}

constexpr auto JsonFields(jsonrec::Tag<ReaderSupportOperatorGroupsResult>) {
  using R = ReaderSupportOperatorGroupsResult;
  return jsonrec::Fields(
      jsonrec::Required("reader_groups_created", &R::reader_groups_created),
      jsonrec::Required("support_operator_groups_created", &R::support_operator_groups_created),
      jsonrec::Required("tenants_already_complete", &R::tenants_already_complete),
      jsonrec::Required("tenants_skipped", &R::tenants_skipped),
      jsonrec::Required("idp_mappings_refreshed", &R::idp_mappings_refreshed),
      jsonrec::OmitEmpty("idp_mapping_failures", &R::idp_mapping_failures),
      jsonrec::OmitEmpty("tenant_failures", &R::tenant_failures));
}

std::shared_ptr<const Reconciler> NewReaderSupportOperatorGroups(Deps deps);

}  // namespace reconcile
