/*
 * Provides the default claim-to-attribute pairs and renders any list of pairs as the
 * transformation text.
 */
#include "connector/internal/idp-manager/claims.h"

namespace idpmanager {

std::vector<ClaimMapping> DefaultClaimMappings() {
  return {{"sub", "sub"},
          {"email", "email"},
          {"roles[].role_id", "role_id"},
          {"tenants[0]", "tenants"}};
}

std::string BuildClaimsTransformation(const std::vector<ClaimMapping>& mappings) {
  std::string out = "{";
  for (size_t i = 0; i < mappings.size(); ++i) {
    if (i > 0) out += ",";
    // The default list gives "{sub: sub,email: email,role_id: roles[].role_id,tenants:
    // tenants[0]}"; an empty list gives "{}".
    out += mappings[i].attribute + ": " + mappings[i].claim_path;
  }
  return out + "}";
}

}  // namespace idpmanager
