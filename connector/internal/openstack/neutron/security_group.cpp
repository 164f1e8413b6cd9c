/*
 * Maps security groups and their list filters to and from the networking service's JSON. A group
 * decodes through the key table below, and its security_group_rules array is read into
 * SecurityGroupRule records. ToQuery turns the filters into query values, followed by paging and
 * tag keys.
 */
#include "connector/internal/openstack/neutron/security_group.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/query.h"
#include "connector/internal/openstack/keystone/time.h"
#include "pkg/jsonrec/record.h"

namespace neutron {

constexpr auto JsonFields(jsonrec::Tag<SecurityGroup>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("id", &SecurityGroup::id), Optional("name", &SecurityGroup::name),
                         Optional("description", &SecurityGroup::description),
                         Optional("security_group_rules", &SecurityGroup::security_group_rules),
                         Optional("stateful", &SecurityGroup::stateful),
                         Optional("tenant_id", &SecurityGroup::tenant_id),
                         Optional("project_id", &SecurityGroup::project_id),
                         Optional("tags", &SecurityGroup::tags),
                         Optional("created_at", &SecurityGroup::created_at)
                             .With(jsonrec::Each<keystone::ServiceTime>{}),
                         Optional("updated_at", &SecurityGroup::updated_at)
                             .With(jsonrec::Each<keystone::ServiceTime>{}));
}

urlx::Values SecurityGroupListOpts::ToQuery() const {
  urlx::Values q;
  keystone::QueryString(q, "id", id);
  keystone::QueryString(q, "name", name);
  keystone::QueryString(q, "description", description);
  // stateful is an optional bool, so a filter on false differs from no filter at all.
  keystone::QueryBool(q, "stateful", stateful);
  keystone::QueryString(q, "tenant_id", tenant_id);
  keystone::QueryString(q, "project_id", project_id);
  page.AddTo(q);
  tag_filters.AddTo(q);
  return q;
}

}  // namespace neutron

// Defines the SecurityGroup codec from the key table above.
JSONREC_DEFINE_TABLE_CODEC(neutron::SecurityGroup)
