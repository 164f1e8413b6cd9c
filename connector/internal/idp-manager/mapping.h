// Mapping: the mapping rules of one identity provider while they are being changed, and the
// two kinds of rule the daemon writes. Both put the token's holder into a panel user
// "ZarnVeltUser-{0}" (the subject) with e-mail "{1}" and into a group of the domain:
//   - the domain-admin rule: group "domain-admin" for the roles root and partner_admin of the
//     owner tenant;
//   - a tenant rule: the tenant's group for the roles partner_admin, company_admin and
//     protection_admin of that tenant.
#pragma once

#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/kpx/kpx_client/records.h"
#include "pkg/uuidx/uuid.h"

namespace idpmanager {

// "tenant ID and group name must be provided".
extern const core::Error kTenantAndGroupRequired;

// The domain-admin rule of `domain_id` for the tenant whose id text is `owner_tenant_id`.
kpx_client::KPXIDPMappingRule createDomainAdminMappingRule(const std::string& domain_id,
                                                           const std::string& owner_tenant_id);
// The rule that puts the users of tenant `tenant_id` (id text) into `group_name`.
kpx_client::KPXIDPMappingRule createTenantMappingRule(const std::string& domain_id,
                                                      const std::string& tenant_id,
                                                      const std::string& group_name);

class Mapping {
 public:
  Mapping(std::string domain_id, std::vector<kpx_client::KPXIDPMappingRule> rules)
      : domain_id_(std::move(domain_id)), rules_(std::move(rules)) {}

  const std::vector<kpx_client::KPXIDPMappingRule>& Rules() const { return rules_; }

  // Points the tenant's rule at `group_name`: the first tenant rule of the tenant gets the
  // group on every local entry that has one; without such a rule a new one is appended.
  // Error: kTenantAndGroupRequired for the nil UUID or an empty group name.
  core::Error AddTenantToGroup(const uuidx::UUID& tenant_id, const std::string& group_name);

  // Appends the domain-admin rule of the owner tenant `owner_tenant_id` (id text) unless a rule
  // already puts that tenant's root and partner_admin users into "domain-admin"; every other
  // rule stays as it is. Whether it appended.
  bool AddOwnerRule(const std::string& owner_tenant_id);

 private:
  // The first rule with a "role_id" remote that names "protection_admin" and a "tenants"
  // remote that names `tenant_id`; nullptr when none.
  kpx_client::KPXIDPMappingRule* findTenantInMappings(const std::string& tenant_id);

  std::string domain_id_;
  std::vector<kpx_client::KPXIDPMappingRule> rules_;
};

}  // namespace idpmanager
