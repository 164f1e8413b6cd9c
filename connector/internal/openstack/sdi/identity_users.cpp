#include "connector/internal/openstack/sdi/identity_users.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/sdi/identity_ops.h"

namespace sdi {

core::Result<std::vector<User>> IdentityServiceUsers::List(
    const core::Context& ctx, const keystone::UserListOpts& opts) const {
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
  if (!body.ok()) return body.error();
  return RunRecordOperation<User>(*this, ctx, "users.create",
                                  Call::WithBody("POST", {"users"}, *body, {201}), "user");
}

core::Error IdentityServiceUsers::Delete(const core::Context& ctx, const std::string& id) const {
  return RunRequestOperation(holder_, ctx, "users.delete", Call::Delete({"users", id}));
}

}  // namespace sdi
