/*
 * Builds the identity-provider mapping rules and edits a Mapping's list of them. Both factory
 * functions go through Rule, which fixes the local user and group entries and the four remote
 * entries; only the group name, role list and tenant differ. AddTenantToGroup finds an existing
 * tenant rule through findTenantInMappings and renames its groups, or appends a new rule when
 * there is none. AddOwnerRule appends the domain-admin rule only when no equivalent rule is
 * already present. Every lookup goes through Names, which compares text exactly, so tenant ids
 * must be stored in the same text form the callers pass.
 */
#include "connector/internal/idp-manager/mapping.h"

#include <algorithm>

namespace idpmanager {

const core::Error kTenantAndGroupRequired = core::New("tenant ID and group name must be provided");

namespace {

constexpr char kDomainAdminGroup[] = "domain-admin";

// "{0}" and "{1}" are the panel's references to the first and second remote values: the
// token's subject and e-mail.
kpx_client::KPXIDPMappingRule Rule(const std::string& domain_id, const std::string& group_name,
                                   std::vector<std::string> roles, const std::string& tenant_id) {
  kpx_client::KPXIDPMappingLocal local;
  local.user = kpx_client::KPXIDPUser{"ZarnVeltUser-{0}", "{1}", "auto", {domain_id}};
  local.group = kpx_client::KPXIDPGroup{group_name, {domain_id}};
  // The remotes keep this order because {0} and {1} index them, so sub and email must stay first
  // and second. Only the role_id remote has regex set.
  return {{local},
          {{"sub", {}, false},
           {"email", {}, false},
           {"role_id", std::move(roles), true},
           {"tenants", {tenant_id}, false}}};
}

// True when any remote has exactly `type` and lists `value` verbatim. The regex flag is ignored,
// so an entry "^(a|b)$" never matches "a".
bool Names(const kpx_client::KPXIDPMappingRule& rule, const std::string& type,
           const std::string& value) {
  return std::any_of(rule.remote.begin(), rule.remote.end(), [&](const auto& remote) {
    return remote.type == type && std::find(remote.any_one_of.begin(), remote.any_one_of.end(),
                                            value) != remote.any_one_of.end();
  });
}

}  // namespace

kpx_client::KPXIDPMappingRule createDomainAdminMappingRule(const std::string& domain_id,
                                                           const std::string& owner_tenant_id) {
  return Rule(domain_id, kDomainAdminGroup, {"root", "partner_admin"}, owner_tenant_id);
}

kpx_client::KPXIDPMappingRule createTenantMappingRule(const std::string& domain_id,
                                                      const std::string& tenant_id,
                                                      const std::string& group_name) {
  return Rule(domain_id, group_name, {"partner_admin", "company_admin", "protection_admin"},
              tenant_id);
}

core::Error Mapping::AddTenantToGroup(const uuidx::UUID& tenant_id, const std::string& group_name) {
  if (tenant_id.IsNil() || group_name.empty()) return kTenantAndGroupRequired;
  // UUID::String yields lower-case text, so a rule stored with upper-case tenant text is not found
  // and a second rule is appended.
  const std::string id = tenant_id.String();
  if (kpx_client::KPXIDPMappingRule* rule = findTenantInMappings(id)) {
    for (auto& local : rule->local) {
      // Every group entry of the rule is renamed, not just the first; user-only entries stay as
      // they are.
      if (local.group) local.group->name = group_name;
    }
    return {};
  }
  rules_.push_back(createTenantMappingRule(domain_id_, id, group_name));
  return {};
}

bool Mapping::AddOwnerRule(const std::string& owner_tenant_id) {
  // All four conditions must hold within one rule. The domain of the rule is not checked.
  const bool present = std::any_of(rules_.begin(), rules_.end(), [&](const auto& rule) {
    const bool into_admins = std::any_of(rule.local.begin(), rule.local.end(), [](const auto& l) {
      return l.group && l.group->name == kDomainAdminGroup;
    });
    return into_admins && Names(rule, "tenants", owner_tenant_id) &&
           Names(rule, "role_id", "root") && Names(rule, "role_id", "partner_admin");
  });
  if (present) return false;
  rules_.push_back(createDomainAdminMappingRule(domain_id_, owner_tenant_id));
  return true;
}

kpx_client::KPXIDPMappingRule* Mapping::findTenantInMappings(const std::string& tenant_id) {
  for (auto& rule : rules_) {
    // The owner's domain-admin rule never matches here, because its roles lack protection_admin.
    if (Names(rule, "role_id", "protection_admin") && Names(rule, "tenants", tenant_id)) {
      return &rule;
    }
  }
  return nullptr;
}

}  // namespace idpmanager
