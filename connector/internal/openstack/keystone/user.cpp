/*
 * Lists the JSON members of a user and of its create record, and turns the list filters into query
 * keys. A read user takes every member as optional, its options as raw JSON text and its password
 * expiry through ServiceTime. The create record omits each empty member, so ToBody sends only what
 * was set, wrapped by CreateBody under "user".
 */
#include "connector/internal/openstack/keystone/user.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/create_body.h"
#include "connector/internal/openstack/keystone/query.h"
#include "pkg/jsonrec/record.h"

namespace keystone {

constexpr auto JsonFields(jsonrec::Tag<User>) {
  using jsonrec::Optional;
  return jsonrec::Fields(
      Optional("id", &User::id), Optional("name", &User::name),
      Optional("description", &User::description), Optional("domain_id", &User::domain_id),
      Optional("default_project_id", &User::default_project_id),
      Optional("enabled", &User::enabled), Optional("links", &User::links).With(LinksCodec{}),
      Optional("options", &User::options).With(jsonrec::Each<jsonrec::RawText>{}),
      Optional("password_expires_at", &User::password_expires_at)
          .With(jsonrec::Each<ServiceTime>{}));
}

// The password is written in clear into the body: it is for the wire only.
constexpr auto JsonFields(jsonrec::Tag<UserCreateOpts>) {
  using jsonrec::OmitEmpty;
  using U = UserCreateOpts;
  return jsonrec::Fields(OmitEmpty("name", &U::name),
                         OmitEmpty("default_project_id", &U::default_project_id),
                         OmitEmpty("description", &U::description),
                         OmitEmpty("domain_id", &U::domain_id), OmitEmpty("enabled", &U::enabled),
                         OmitEmpty("options", &U::options).With(jsonrec::Each<jsonrec::RawText>{}),
                         OmitEmpty("password", &U::password));
}

// Returns a Result rather than plain JSON because building the body can fail, such as on an empty
// name.
core::Result<nlohmann::json> UserCreateOpts::ToBody() const { return CreateBody("user", *this); }

urlx::Values UserListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "domain_id", domain_id);
  // enabled is an optional flag, so an unset filter is told apart from asking for disabled users.
  QueryBool(q, "enabled", enabled);
  QueryString(q, "idp_id", idp_id);
  QueryString(q, "name", name);
  QueryString(q, "password_expires_at", password_expires_at);
  QueryString(q, "protocol_id", protocol_id);
  QueryString(q, "unique_id", unique_id);
  return q;
}

}  // namespace keystone

JSONREC_DEFINE_TABLE_CODEC(keystone::User)
