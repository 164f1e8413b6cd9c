/*
 * Maps the identity service's domain JSON to Domain and back through jsonrec field tables, builds
 * the create body and turns DomainListOpts into query keys.
 */
#include "connector/internal/openstack/keystone/domain.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/create_body.h"
#include "connector/internal/openstack/keystone/query.h"
#include "pkg/jsonrec/record.h"

namespace keystone {

constexpr auto JsonFields(jsonrec::Tag<Domain>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("id", &Domain::id), Optional("name", &Domain::name),
                         Optional("description", &Domain::description),
                         Optional("enabled", &Domain::enabled),
                         Optional("links", &Domain::links).With(LinksCodec{}));
}

// An empty name or description and an unset enabled are left out, but an enabled set to false is
// still sent.
constexpr auto JsonFields(jsonrec::Tag<DomainCreateOpts>) {
  using jsonrec::OmitEmpty;
  using D = DomainCreateOpts;
  return jsonrec::Fields(OmitEmpty("name", &D::name), OmitEmpty("description", &D::description),
                         OmitEmpty("enabled", &D::enabled));
}

core::Result<nlohmann::json> DomainCreateOpts::ToBody() const {
  return CreateBody("domain", *this);
}

urlx::Values DomainListOpts::ToQuery() const {
  urlx::Values q;
  // Keys are set only when given, and Encode sorts them, so DomainListOpts{true, "zv"} gives
  // "enabled=true&name=zv".
  QueryBool(q, "enabled", enabled);
  QueryString(q, "name", name);
  return q;
}

}  // namespace keystone

JSONREC_DEFINE_TABLE_CODEC(keystone::Domain)
