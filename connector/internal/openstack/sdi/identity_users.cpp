/*
 * Runs the identity service's user operations: listing all pages, getting, creating and deleting
 * users. Each method builds a Call and hands it to a shared operation runner, which decodes the
 * answer's "users" or "user" member into User records bound to this facade. Create also gives the
 * runner a filtered listing and a match rule for finding the user it makes.
 */
#include "connector/internal/openstack/sdi/identity_users.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/sdi/identity_ops.h"

namespace sdi {

core::Result<std::vector<User>> IdentityServiceUsers::List(
    const core::Context& ctx, const keystone::UserListOpts& opts) const {
  // The filters in opts become the query string, and each page's records are read from its "users"
  // member.
  return RunRecordListOperation<User>(*this, ctx, "users.list", ListCall({"users"}, opts.ToQuery()),
                                      "users");
}

core::Result<User> IdentityServiceUsers::Get(const core::Context& ctx,
                                             const std::string& id) const {
  return RunRecordOperation<User>(*this, ctx, "users.get", Call::Get({"users", id}), "user");
}

core::Result<User> IdentityServiceUsers::Create(const core::Context& ctx,
                                                const keystone::UserCreateOpts& opts) const {
  auto body = opts.ToBody();
  // A body that cannot be built ends the create before any request is sent.
  if (!body.ok()) return body.error();
  // A user's name is unique within its domain (see projects).
  return RunFindableRecordCreate<User>(
      *this, ctx, "users.create", Call::WithBody("POST", {"users"}, *body, {201}), "user",
      ListCall({"users"},
               keystone::UserListOpts{.domain_id = opts.domain_id, .name = opts.name}.ToQuery()),
      Paging{"users", PageStyle::kLinksNext, ""}, [&opts](const keystone::User& u) {
        // A listed user matches only when its name equals opts.name, and its domain is checked
        // only when opts.domain_id is set; with an empty domain_id, a user of that name in any
        // domain matches.
        return u.name == opts.name && (opts.domain_id.empty() || u.domain_id == opts.domain_id);
      });
}

core::Error IdentityServiceUsers::Delete(const core::Context& ctx, const std::string& id) const {
  // No record is decoded here: only the request's error, or none, comes back.
  return RunRequestOperation(holder_, ctx, "users.delete", Call::Delete({"users", id}));
}

}  // namespace sdi
