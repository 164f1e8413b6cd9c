/*
 * Maps QoS policies and their request records to and from the networking service's JSON.
 * JsonFields tables name the keys used to decode a policy and to encode the create and update
 * records. Each ToBody wraps its encoded record under "policy", and ToQuery turns the list filters
 * into query values, followed by paging and tag keys. The macro at the end builds the policy's
 * codec from its table.
 */
#include "connector/internal/openstack/neutron/qos_policy.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/query.h"
#include "connector/internal/openstack/keystone/time.h"
#include "pkg/jsonrec/raw_text.h"
#include "pkg/jsonrec/record.h"

namespace neutron {

using keystone::QueryInt;

using keystone::QueryBool;
using keystone::QueryString;

// Every key is optional on decode, so a key that is absent leaves the member at its default. Each
// rule element is kept as its compact JSON text through RawText, and the two times are parsed
// through ServiceTime only when they are present.
constexpr auto JsonFields(jsonrec::Tag<QoSPolicy>) {
  using jsonrec::Optional;
  return jsonrec::Fields(
      Optional("id", &QoSPolicy::id), Optional("name", &QoSPolicy::name),
      Optional("description", &QoSPolicy::description),
      Optional("tenant_id", &QoSPolicy::tenant_id), Optional("project_id", &QoSPolicy::project_id),
      Optional("is_default", &QoSPolicy::is_default), Optional("shared", &QoSPolicy::shared),
      Optional("revision_number", &QoSPolicy::revision_number),
      Optional("rules", &QoSPolicy::rules).With(jsonrec::Each<jsonrec::RawText>{}),
      Optional("tags", &QoSPolicy::tags),
      Optional("created_at", &QoSPolicy::created_at).With(jsonrec::Each<keystone::ServiceTime>{}),
      Optional("updated_at", &QoSPolicy::updated_at).With(jsonrec::Each<keystone::ServiceTime>{}));
}

urlx::Values QoSPolicyListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "id", id);
  QueryString(q, "tenant_id", tenant_id);
  QueryString(q, "project_id", project_id);
  QueryString(q, "name", name);
  QueryString(q, "description", description);
  QueryInt(q, "revision_number", revision_number);
  QueryBool(q, "is_default", is_default);
  QueryBool(q, "shared", shared);
  // Paging keys and tag filters are appended after the policy's own filters.
  page.AddTo(q);
  tag_filters.AddTo(q);
  return q;
}

// The name uses Optional, so it is written even when empty, as in the test's
// {"name":"","shared":false}. Tenant, project and description use OmitEmpty and are dropped when
// empty. The two optional booleans are written only when given.
constexpr auto JsonFields(jsonrec::Tag<QoSPolicyCreateOpts>) {
  using jsonrec::OmitEmpty;
  using jsonrec::Optional;
  using O = QoSPolicyCreateOpts;
  return jsonrec::Fields(Optional("name", &O::name), OmitEmpty("tenant_id", &O::tenant_id),
                         OmitEmpty("project_id", &O::project_id), Optional("shared", &O::shared),
                         OmitEmpty("description", &O::description),
                         Optional("is_default", &O::is_default));
}

nlohmann::json QoSPolicyCreateOpts::ToBody() const {
  return nlohmann::json{{"policy", jsonrec::Encode<nlohmann::json>(*this)}};
}

// Here the name is the member that is dropped when empty. The description is an optional string,
// so an explicit "" is written, which gives the test's {"policy":{"description":""}} body.
constexpr auto JsonFields(jsonrec::Tag<QoSPolicyUpdateOpts>) {
  using jsonrec::Optional;
  using O = QoSPolicyUpdateOpts;
  return jsonrec::Fields(jsonrec::OmitEmpty("name", &O::name), Optional("shared", &O::shared),
                         Optional("description", &O::description),
                         Optional("is_default", &O::is_default));
}

nlohmann::json QoSPolicyUpdateOpts::ToBody() const {
  return nlohmann::json{{"policy", jsonrec::Encode<nlohmann::json>(*this)}};
}

}  // namespace neutron

// Defines the QoSPolicy codec that the header declares, built from the key table above.
JSONREC_DEFINE_TABLE_CODEC(neutron::QoSPolicy)
