/*
 * Maps RBAC policies, their list filters and their create record to and from the networking
 * service's JSON. A policy decodes through the key table below. ToQuery turns the filters into
 * query values, followed by paging and tag keys. The create record is checked for its required
 * members before it is encoded and wrapped under "rbac_policy".
 */
#include "connector/internal/openstack/neutron/rbac_policy.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/query.h"
#include "connector/internal/openstack/keystone/time.h"
#include "pkg/jsonrec/record.h"

namespace neutron {

using keystone::QueryString;

constexpr auto JsonFields(jsonrec::Tag<RBACPolicy>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("id", &RBACPolicy::id), Optional("action", &RBACPolicy::action),
                         Optional("object_type", &RBACPolicy::object_type),
                         Optional("object_id", &RBACPolicy::object_id),
                         Optional("target_tenant", &RBACPolicy::target_tenant),
                         Optional("tenant_id", &RBACPolicy::tenant_id),
                         Optional("project_id", &RBACPolicy::project_id),
                         Optional("tags", &RBACPolicy::tags));
}

urlx::Values RBACPolicyListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "target_tenant", target_tenant);
  QueryString(q, "object_type", object_type);
  QueryString(q, "object_id", object_id);
  QueryString(q, "action", action);
  QueryString(q, "tenant_id", tenant_id);
  QueryString(q, "project_id", project_id);
  page.AddTo(q);
  tag_filters.AddTo(q);
  return q;
}

constexpr auto JsonFields(jsonrec::Tag<RBACPolicyCreateOpts>) {
  using jsonrec::Optional;
  using O = RBACPolicyCreateOpts;
  // The four required members use Optional, so they are always written. The owner's project_id is
  // dropped when empty.
  return jsonrec::Fields(Optional("action", &O::action), Optional("object_type", &O::object_type),
                         Optional("target_tenant", &O::target_tenant),
                         Optional("object_id", &O::object_id),
                         jsonrec::OmitEmpty("project_id", &O::project_id));
}

core::Result<nlohmann::json> RBACPolicyCreateOpts::ToBody() const {
  // The members are checked in the listed order, so the error names the first empty one. For
  // example, with action and object_type set but target_tenant empty, the result is "rbac policy
  // needs target_tenant". project_id is not checked here.
  for (auto [key, value] :
       {std::pair{"action", &action}, std::pair{"object_type", &object_type},
        std::pair{"target_tenant", &target_tenant}, std::pair{"object_id", &object_id}}) {
    if (value->empty()) return core::New(std::string("rbac policy needs ") + key);
  }
  return nlohmann::json{{"rbac_policy", jsonrec::Encode<nlohmann::json>(*this)}};
}

}  // namespace neutron

// Defines the RBACPolicy codec from the key table above.
JSONREC_DEFINE_TABLE_CODEC(neutron::RBACPolicy)
