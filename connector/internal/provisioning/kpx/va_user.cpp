/*
 * Creates, replaces and deletes a project's appliance service user in the identity service.
 * CreateVAUser first generates the password, then deletes any user of the target name in the
 * domain. It then creates the new user and assigns the three roles of kRoles one by one, deleting
 * the new user again if an assignment fails. Both delete paths treat a user that is already
 * missing as done, so the calls can be repeated.
 */
#include "connector/internal/provisioning/kpx/va_user.h"

#include <openssl/rand.h>

#include <vector>

#include "connector/internal/provisioning/kpx/codes.h"
#include "connector/internal/provisioning/kpx/names.h"
#include "connector/internal/provisioning/kpx/roles.h"
#include "pkg/errorx/errorx.h"
#include "pkg/idp_token/base64url.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/strx/strx.h"

namespace kpx {
namespace {

// Roles are assigned in this order. Each name is resolved through resolveRoleID, so under a
// context from WithRoleCache each name is listed only once.
constexpr const char* kRoles[] = {"project_admin", "guest_exec", "image_upload"};

// Draws n bytes from OpenSSL's random source and encodes them as URL-safe Base64. Any RAND_bytes
// result other than 1 counts as failure, and no password is returned.
core::Result<core::Secret> generatePassword(size_t n) {
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    return core::New("random source failed");
  }
  return core::Secret(idp_token::Base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

core::Error assignVAUserRoles(const core::Context& ctx, const openstack::Hub& hub,
                              const std::string& user_id, const std::string& project_id) {
  // The first role that cannot be resolved or assigned ends the loop. Roles assigned before it are
  // not undone here; the caller deletes the whole user instead.
  for (const char* role : kRoles) {
    auto id = resolveRoleID(ctx, hub, role);
    if (!id.ok()) {
      return errorx::WithMessagef(id.error(), "failed to resolve role {}", strx::Quote(role));
    }
    core::Error err =
        hub.Keystone().Roles().Assign(ctx, *id, {.user_id = user_id, .project_id = project_id});
    if (err)
      return errorx::WithMessagef(err, "failed to assign role {} to VA user", strx::Quote(role));
  }
  return {};
}

}  // namespace

core::Error deleteExistingVAUser(const core::Context& ctx, const openstack::Hub& hub,
                                 const std::string& domain_id, const std::string& user_name) {
  auto users = hub.Keystone().Users();
  // The search is scoped by domain and exact name, so users of that name in other domains are
  // untouched. Every match is deleted, not just the first.
  auto found = users.List(ctx, {.domain_id = domain_id, .name = user_name});
  if (!found.ok()) return core::Wrap(found.error(), "failed to list existing VA users");
  for (const auto& u : *found) {
    core::Error err = users.Delete(ctx, u.id);
    // A user that disappears between the list and the delete counts as deleted.
    if (err && !IsNotFound(err)) {
      return errorx::WithMessagef(err, "failed to delete stale VA user {}", u.id);
    }
  }
  return {};
}

core::Result<VAUser> CreateVAUser(const core::Context& ctx, const openstack::Hub& hub,
                                  const std::string& domain_id, const std::string& project_id,
                                  const std::string& project_name) {
  // The password is made before anything on the cluster changes, so a random-source failure leaves
  // the existing user in place.
  auto password = generatePassword(32);
  if (!password.ok()) return core::Wrap(password.error(), "failed to generate VA user password");
  const std::string name = VAUserName(project_name);
  // The old user goes before the create so the name is free. If the create then fails, the project
  // has no service user until a later call.
  if (core::Error err = deleteExistingVAUser(ctx, hub, domain_id, name)) {
    return core::Wrap(err, "failed to clean up existing VA user");
  }
  keystone::UserCreateOpts opts;
  opts.name = name;
  opts.description = "VA service account for project " + project_name;
  opts.domain_id = domain_id;
  opts.default_project_id = project_id;
  opts.enabled = true;
  opts.password = *password;
  auto users = hub.Keystone().Users();
  auto made = users.Create(ctx, opts);
  if (!made.ok()) return core::Wrap(made.error(), "failed to create VA user");
  // The returned VAUser carries the plain password; it exists only in this result, as the identity
  // service is given it but not asked for it back.
  if (core::Error err = assignVAUserRoles(ctx, hub, made->id, project_id)) {
    // The user is useless without its roles; a later call replaces it anyway.
    ignoring::Drop(users.Delete(ctx, made->id),
                   "the role failure is the one returned; a later call replaces the user");
    return err;
  }
  return VAUser{made->id, name, *password};
}

core::Error DeleteVAUser(const core::Context& ctx, const openstack::Hub& hub,
                         const std::string& user_id) {
  core::Error err = hub.Keystone().Users().Delete(ctx, user_id);
  if (err && !IsNotFound(err)) return core::Wrap(err, "failed to delete VA user");
  return {};
}

}  // namespace kpx
