// "domain-scoped-role-cleanup": removes the roles inside the connector's domain that bear the
// names of the cluster's global roles guest_exec, project_reader and dr_customer_support
// (left by older connectors). Every assignment of such a role is first re-created on the
// global role of the same name, with the same actor, target and inheritance.
//
// A stale role is deleted only when, listed again right before the deletion, every assignment
// it holds has its twin on the global role; an assignment it cannot re-create (neither a user
// nor a group, or on neither a project nor a domain) keeps the role, which is then named in the
// failures, so no holder ever loses a right.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connector/internal/reconcile/deps.h"
#include "connector/internal/reconcile/reconciler.h"
#include "pkg/jsonrec/field.h"

namespace reconcile {

struct DomainScopedRoleCleanupResult {
  std::string domain_id;
  std::vector<std::string> deleted_roles;
  int migrated_assignments = 0;
  std::vector<std::string> failures;
  bool Incomplete() const { return !failures.empty(); }
};

constexpr auto JsonFields(jsonrec::Tag<DomainScopedRoleCleanupResult>) {
  using R = DomainScopedRoleCleanupResult;
  return jsonrec::Fields(jsonrec::Required("domain_id", &R::domain_id),
                         jsonrec::OmitEmpty("deleted_roles", &R::deleted_roles),
                         jsonrec::Required("migrated_assignments", &R::migrated_assignments),
                         jsonrec::OmitEmpty("failures", &R::failures));
}

std::shared_ptr<const Reconciler> NewDomainScopedRoleCleanup(Deps deps);

}  // namespace reconcile
