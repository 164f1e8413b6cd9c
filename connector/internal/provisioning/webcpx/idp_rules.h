// The tenant mapping rules of the panel's identity providers: a federated user whose token
// carries a matching role and lists the tenant becomes a member of the tenant's group.
//
// Every change is a whole-list write: read the provider, change its rules, write them all
// back. Writers of one provider in this process take turns (a lock per provider), so that two
// tenants' rules written at the same time are both kept.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "connector/internal/webcp/links.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace webcpx {

// The role patterns of a tenant's three rules: its admin, reader and support-operator groups.
inline constexpr char kAdminRolePattern[] = "partner_admin|company_admin|protection_admin";
inline constexpr char kReaderRolePattern[] = "readonly_admin|protection_ro_admin";
inline constexpr char kSupportRolePattern[] = "dr_support_operator";

struct IDPTenantMappingArgs {
  std::string tenant_uuid;
  std::string group_name;
  std::string role_pattern;
};

// (group name, role pattern) of one wanted rule of a tenant.
using GroupRole = std::pair<std::string, std::string>;

// Adds the tenant's rules, or renames the group of a rule found by (tenant, role pattern).
// One read and one write per call. `added`, when given, receives the role patterns of the
// rules the call appends, as soon as it knows them (before the write, so a caller can undo a
// write whose answer was lost).
core::Error AddTenantRulesToIDP(const core::Context& ctx, const webcp::API& panel,
                                const std::string& domain_id, const std::string& idp_id,
                                const std::string& tenant_uuid, const std::vector<GroupRole>& rules,
                                std::vector<std::string>* added = nullptr);

// The same for the rules of many tenants at once; `added` receives the appended rules.
core::Error AddTenantsToIDPGroup(const core::Context& ctx, const webcp::API& panel,
                                 const std::string& domain_id, const std::string& idp_id,
                                 const std::vector<IDPTenantMappingArgs>& rules,
                                 std::vector<IDPTenantMappingArgs>* added = nullptr);

// Removes only the tenant's rules of the given role patterns (found as findTenantRule finds
// them), as the undo of the rules one call appended: the tenant's other rules stay. A rule
// that also lists other tenants keeps them. One read and one write.
core::Error RemoveTenantRulesFromIDP(const core::Context& ctx, const webcp::API& panel,
                                     const std::string& domain_id, const std::string& idp_id,
                                     const std::string& tenant_uuid,
                                     const std::vector<std::string>& role_patterns);

// Takes the tenant out of the rules that list it and map to one of `group_names`: a rule of
// that tenant alone is dropped, a rule that also lists other tenants keeps them. Rules of the
// tenant that map to other groups stay, so an id that is also another kind of tenant keeps
// that tenant's own rules. One read, and one write when something changed.
core::Error RemoveTenantGroupRulesFromIDP(const core::Context& ctx, const webcp::API& panel,
                                          const std::string& domain_id, const std::string& idp_id,
                                          const std::string& tenant_uuid,
                                          const std::vector<std::string>& group_names);

core::Result<std::vector<kpx_client::KPXIDPMappingRule>> GetIDPMappingRules(
    const core::Context& ctx, const webcp::API& panel, const std::string& domain_id,
    const std::string& idp_id);

// Takes the tenant out of every rule that lists it: a rule of that tenant alone is dropped, a
// rule that also lists other tenants keeps them. The list is written back also when it ends
// empty (explicitly, so the panel clears the rules); a failed write is an error.
core::Error RemoveTenantFromIDP(const core::Context& ctx, const webcp::API& panel,
                                const std::string& domain_id, const std::string& idp_id,
                                const std::string& tenant_uuid);

// Whether the rules say what AddTenantsToIDPGroup with `wanted` would leave them saying: each
// wanted rule found (as findTenantRule finds it) and naming its group. Reads only.
bool RulesHold(const std::vector<kpx_client::KPXIDPMappingRule>& rules,
               const std::vector<IDPTenantMappingArgs>& wanted);

// The position of the first rule whose "tenants" remote lists the tenant and whose "role_id"
// remote lists the role pattern (exact texts); -1 when there is none.
int findTenantRule(const std::vector<kpx_client::KPXIDPMappingRule>& rules,
                   const std::string& tenant_uuid, const std::string& role_pattern);

}  // namespace webcpx
