// The appliance service user of a tenant project: the identity user with which the tenant's
// virtual appliance works inside the project.
#pragma once

#include <string>

#include "connector/internal/openstack/hub.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/core/secret.h"

namespace kpx {

struct VAUser {
  std::string id;
  std::string name;
  core::Secret password;  // 43 characters of unpadded URL-safe Base64 over 32 random bytes
};

// Replaces the project's service user ("va-" + project name with "/" as "-"): any user of
// that name in the domain is deleted, a new one is made with a new password and given
// project_admin, guest_exec and image_upload on the project. When an assignment fails the new
// user is deleted again and the role's error returned.
core::Result<VAUser> CreateVAUser(const core::Context& ctx, const openstack::Hub& hub,
                                  const std::string& domain_id, const std::string& project_id,
                                  const std::string& project_name);

// Deletes the user; one that is gone is success.
core::Error DeleteVAUser(const core::Context& ctx, const openstack::Hub& hub,
                         const std::string& user_id);

// Deletes every user of the domain with the service user's name of the project; for a
// clean-up that lacks the stored user id.
core::Error deleteExistingVAUser(const core::Context& ctx, const openstack::Hub& hub,
                                 const std::string& domain_id, const std::string& user_name);

}  // namespace kpx
