// The roles of the cluster user (the user whose token an identity-service client holds) on the
// connector's domain and on its VA project. Each assignment is checked first and made only
// when it is missing, so a repeated bootstrap changes nothing on a cluster that has them.
#pragma once

#include <string>
#include <vector>

#include "connector/internal/openstack/hub.h"
#include "connector/internal/openstack/sdi/identity_roles.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace controller {

// Among the roles named exactly `name`: the first global one, else the first that belongs to
// a domain; none: "failed to find role with name %q".
core::Result<sdi::Role> getRole(const std::vector<sdi::Role>& roles, const std::string& name);

// The cluster user of `hub` holds `role_name` on the domain, directly and inherited to every
// project of the domain.
core::Error assignCurrentUserDomainRole(const core::Context& ctx, const openstack::Hub& hub,
                                        const std::string& domain_id, const std::string& role_name);

// The cluster user of `hub` holds `role_name` on the project and on every project below it.
core::Error assignCurrentUserProjectRole(const core::Context& ctx, const openstack::Hub& hub,
                                         const std::string& project_id,
                                         const std::string& role_name);

}  // namespace controller
