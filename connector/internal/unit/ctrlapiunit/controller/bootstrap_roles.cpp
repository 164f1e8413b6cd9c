/*
 * Gives the identity-service user behind the hub's token a named role on a domain or project, both
 * directly and as an inherited assignment, and touches the cluster only where an assignment is
 * missing. The role comes from listing roles of that name and choosing one with getRole. The user
 * comes from validating the client's own token and fetching the user that token names.
 * ensureAssignment probes each assignment with a HEAD before kpx::AssignLike makes it, so the
 * direct and the inherited grant are checked and made separately.
 */
#include "connector/internal/unit/ctrlapiunit/controller/bootstrap_roles.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "connector/internal/openstack/sdi/credentials.h"
#include "connector/internal/provisioning/kpx/assignments.h"
#include "connector/internal/provisioning/kpx/codes.h"
#include "pkg/strx/strx.h"

namespace controller {

namespace {

// Holds the resolved user and role together, so one lookup serves both the direct and the
// inherited assignment.
struct currentUserRole {
  sdi::User user;
  sdi::Role role;
};

// The id of the user whose token the client holds: the identity service validates the
// client's own token and names its user.
core::Result<std::string> currentUserID(const core::Context& ctx, const sdi::IdentityService& ks) {
  // Filled inside the callback, and read only when the callback returned no error.
  std::string user_id;
  core::Error err = ks.ServiceClient(ctx, [&](const sdi::ServiceClient& sc) -> core::Error {
    sdi::Call call = sdi::Call::Get({"auth", "tokens"});
    // The token validated is the client's own, so the user in the answer is the cluster user; the
    // token's value comes back in the X-Subject-Token header, which is passed on to the
    // extraction.
    call.subject_is_own_token = true;
    auto answer = sc.Do(call);
    if (!answer.ok()) return answer.error();
    auto body = sdi::DecodeJSON(answer->body);
    if (!body.ok()) return core::Wrap(body.error(), "failed to decode token");
    auto data = sdi::ExtractTokenData(*body, core::Secret(answer->header.Get("X-Subject-Token")));
    if (!data.ok()) return data.error();
    // A token with no user id is an error here, rather than an empty id that would then fetch no
    // user.
    if (data->user.id.empty()) return core::New("token names no user");
    user_id = data->user.id;
    return {};
  });
  if (err) return err;
  return user_id;
}

core::Result<currentUserRole> resolveCurrentUserRole(const core::Context& ctx,
                                                     const sdi::IdentityService& ks,
                                                     const std::string& role_name) {
  auto roles = ks.Roles().List(ctx, {.name = role_name});
  if (!roles.ok()) return core::Wrap(roles.error(), "failed to list roles");
  // When the list holds both a global role and a domain's role of that name, the global one is
  // taken.
  auto role = getRole(*roles, role_name);
  if (!role.ok()) {
    return core::Wrap(role.error(), fmt::format("failed to get role {}", strx::Quote(role_name)));
  }
  // The role is resolved first, so an unknown role name fails before the token call is made.
  auto user_id = currentUserID(ctx, ks);
  if (!user_id.ok()) return core::Wrap(user_id.error(), "failed to get current user token");
  auto user = ks.Users().Get(ctx, *user_id);
  if (!user.ok()) return core::Wrap(user.error(), "failed to get current user");
  return currentUserRole{std::move(*user), std::move(*role)};
}

// Makes the assignment when it is not held: a HEAD on its path first (204 held, 404 not), so
// that a cluster that has it sees no change.
core::Error ensureAssignment(const core::Context& ctx, const openstack::Hub& hub,
                             const std::string& role_id, const kpx::ListedAssignment& like) {
  bool held = false;
  core::Error err = hub.Keystone().ServiceClient(ctx, [&](const sdi::ServiceClient& sc) {
    sdi::Call call;
    call.method = "HEAD";
    call.path = kpx::AssignmentPath(role_id, like);
    call.ok = {204};
    // A HEAD answer has no body, so nothing is kept.
    call.discard_answer = true;
    core::Error e = sc.Do(call).error();
    // held is true only on 204; any failure, including 404, leaves it false.
    held = !e;
    // Only a 404 is cleared: the assignment is then made. Any other failure is returned, and
    // nothing is assigned.
    return kpx::IsNotFound(e) ? core::Error() : e;
  });
  if (err) return core::Wrap(err, "failed to check role assignment");
  if (held) return {};
  return kpx::AssignLike(ctx, hub, role_id, like);
}

// The user's role on the target, directly, then inherited to the projects below it.
core::Error assignCurrentUserRole(const core::Context& ctx, const openstack::Hub& hub,
                                  kpx::ListedAssignment like, const std::string& role_name,
                                  const std::string& direct_failure) {
  auto ur = resolveCurrentUserRole(ctx, hub.Keystone(), role_name);
  if (!ur.ok()) return ur.error();
  like.user_id = ur->user.id;
  if (core::Error err = ensureAssignment(ctx, hub, ur->role.id, like)) {
    // An empty direct_failure returns the error unwrapped; the project variant passes "".
    return direct_failure.empty() ? err : core::Wrap(err, direct_failure);
  }
  // The same target and user with inherited set name the assignment that reaches the projects
  // below the target; it is tried only after the direct one is in place.
  like.inherited = true;
  return ensureAssignment(ctx, hub, ur->role.id, like);
}

}  // namespace

// Makes a single pass over the list. A matching role with no domain_id is returned at once;
// otherwise the first matching domain role is kept. Example: [admin@d1, member, admin global]
// gives the global admin; without the last entry it gives admin@d1.
core::Result<sdi::Role> getRole(const std::vector<sdi::Role>& roles, const std::string& name) {
  const sdi::Role* in_domain = nullptr;
  for (const sdi::Role& r : roles) {
    if (r.name != name) continue;
    if (r.domain_id.empty()) return r;
    // The pointer refers into `roles` and is copied out before return, so it never outlives the
    // vector.
    if (in_domain == nullptr) in_domain = &r;
  }
  if (in_domain != nullptr) return *in_domain;
  return core::New(fmt::format("failed to find role with name {}", strx::Quote(name)));
}

core::Error assignCurrentUserDomainRole(const core::Context& ctx, const openstack::Hub& hub,
                                        const std::string& domain_id,
                                        const std::string& role_name) {
  // Only the target is set here; the user id is filled in after the current user is resolved.
  kpx::ListedAssignment like;
  like.domain_id = domain_id;
  return assignCurrentUserRole(
      ctx, hub, like, role_name,
      fmt::format("failed to assign role {} to user in domain", strx::Quote(role_name)));
}

core::Error assignCurrentUserProjectRole(const core::Context& ctx, const openstack::Hub& hub,
                                         const std::string& project_id,
                                         const std::string& role_name) {
  kpx::ListedAssignment like;
  like.project_id = project_id;
  return assignCurrentUserRole(ctx, hub, like, role_name, "");
}

}  // namespace controller
