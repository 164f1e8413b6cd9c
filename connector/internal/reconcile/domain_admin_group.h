// "domain-admin-group": the connector's domain has its admin group "domain-admin" with the
// domain roles domain_admin and image_upload (directly and inherited to every project), and
// the configuration row holds the group's id. A cluster without the group, or a row without
// its id, is healed; a cluster where both are in place is only read.
#pragma once

#include <memory>
#include <string>

#include "connector/internal/reconcile/deps.h"
#include "connector/internal/reconcile/reconciler.h"
#include "pkg/jsonrec/field.h"

namespace reconcile {

// Never incomplete.
struct DomainAdminGroupResult {
  std::string domain_id;
  std::string group_id;
  std::string group_name;
};

constexpr auto JsonFields(jsonrec::Tag<DomainAdminGroupResult>) {
  return jsonrec::Fields(jsonrec::Required("domain_id", &DomainAdminGroupResult::domain_id),
                         jsonrec::Required("group_id", &DomainAdminGroupResult::group_id),
                         jsonrec::Required("group_name", &DomainAdminGroupResult::group_name));
}

std::shared_ptr<const Reconciler> NewDomainAdminGroup(Deps deps);

}  // namespace reconcile
