/*
 * Gives a user a role on a domain twice, first as a direct assignment and then as one inherited by
 * the domain's projects.
 */
#include "testing/clusterfake/domain_admin_grant.h"

namespace clusterfake {

void GrantDomainAdmin(KeystoneResources& identity, const std::string& domain_id,
                      const std::string& user_id, const std::string& role_id) {
  for (bool inherited : {false, true}) {
    identity.Assign({.target = "domains",
                     .target_id = domain_id,
                     .actor = "users",
                     .actor_id = user_id,
                     .role_id = role_id,
                     .inherited = inherited});
  }
}

}  // namespace clusterfake
