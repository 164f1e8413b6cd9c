// GrantDomainAdmin: the role that the connector's bootstrap gives the connector's user on its
// domain, held on the domain and inherited to every project in it. The identity service grants
// a project-scoped login only to a user with a role on the project, so every fake cluster on
// which a tenant's project is logged into needs it.
//
//   clusterfake::GrantDomainAdmin(cluster.identity(), domain_id, Keystone::User().id,
//                                 identity.Add("roles", {{"name", "admin"}}));
#pragma once

#include <string>

#include "testing/clusterfake/keystone_resources.h"

namespace clusterfake {

void GrantDomainAdmin(KeystoneResources& identity, const std::string& domain_id,
                      const std::string& user_id, const std::string& role_id);

}  // namespace clusterfake
