/*
 * Group operations through the shared runners; create, get and list return Group records that
 * carry this facade. Create posts once; after a failure that leaves unclear whether the group was
 * made, it lists the groups of that domain and name and takes a match instead of posting again.
 * The role calls send a PUT or DELETE with no body on the assignment's path and accept only 204.
 */
#include "connector/internal/openstack/sdi/identity_groups.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/sdi/identity_ops.h"

namespace sdi {

core::Result<Group> IdentityServiceGroups::Create(const core::Context& ctx,
                                                  const keystone::GroupCreateOpts& opts) const {
  // Local checks run first, so an invalid body returns with no attempt and no look-up.
  auto body = opts.ToBody();
  if (!body.ok()) return body.error();
  // A group's name is unique within its domain (see projects).
  return RunFindableRecordCreate<Group>(
      *this, ctx, "groups.create", Call::WithBody("POST", {"groups"}, *body, {201}), "group",
      ListCall({"groups"},
               keystone::GroupListOpts{.domain_id = opts.domain_id, .name = opts.name}.ToQuery()),
      Paging{"groups", PageStyle::kLinksNext, ""}, [&opts](const keystone::Group& g) {
        // A match needs the same name, and the same domain only when the create named one: with no
        // domain_id, a group named "grp" in any domain counts.
        return g.name == opts.name && (opts.domain_id.empty() || g.domain_id == opts.domain_id);
      });
}

core::Result<Group> IdentityServiceGroups::Get(const core::Context& ctx,
                                               const std::string& id) const {
  return RunRecordOperation<Group>(*this, ctx, "groups.get", Call::Get({"groups", id}), "group");
}

core::Result<std::vector<Group>> IdentityServiceGroups::List(
    const core::Context& ctx, const keystone::GroupListOpts& opts) const {
  return RunRecordListOperation<Group>(*this, ctx, "groups.list",
                                       ListCall({"groups"}, opts.ToQuery()), "groups");
}

core::Error IdentityServiceGroups::Delete(const core::Context& ctx, const std::string& id) const {
  return RunRequestOperation(holder_, ctx, "groups.delete", Call::Delete({"groups", id}));
}

core::Error IdentityServiceGroups::AssignProjectRole(
    const core::Context& ctx, const std::string& role_id,
    const keystone::RoleAssignment& assignment) const {
  // PathSegments checks that the assignment names exactly one actor and one target; an invalid one
  // returns here and nothing is sent.
  auto path = assignment.PathSegments(role_id);
  if (!path.ok()) return path.error();
  return RunRequestOperation(holder_, ctx, "groups.assign-project-role",
                             BodilessCall("PUT", std::move(*path), {204}));
}

core::Error IdentityServiceGroups::RevokeProjectRole(
    const core::Context& ctx, const std::string& role_id,
    const keystone::RoleAssignment& assignment) const {
  auto path = assignment.PathSegments(role_id);
  if (!path.ok()) return path.error();
  return RunRequestOperation(holder_, ctx, "groups.revoke-project-role",
                             BodilessCall("DELETE", std::move(*path), {204}));
}

}  // namespace sdi
