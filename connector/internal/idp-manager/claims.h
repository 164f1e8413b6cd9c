// The claims transformation of an identity provider: which token claims become which user
// attributes on the panel.
#pragma once

#include <string>
#include <vector>

namespace idpmanager {

struct ClaimMapping {
  std::string claim_path;  // where the claim is in the token, such as "roles[].role_id"
  std::string attribute;   // the attribute it becomes, such as "role_id"
};

// sub, email, the role ids of every role and the first tenant.
std::vector<ClaimMapping> DefaultClaimMappings();

// "{attribute: claim path,...}": the pairs in order, joined with ",".
std::string BuildClaimsTransformation(const std::vector<ClaimMapping>& mappings);

}  // namespace idpmanager
