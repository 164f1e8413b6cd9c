#include "connector/internal/provisioning/webcpx/idp_rules.h"

#include <algorithm>

#include "pkg/kpx/kpx_client/mapping_lock.h"

namespace webcpx {
namespace {

bool Lists(const kpx_client::KPXIDPMappingRule& rule, const std::string& type,
           const std::string& value) {
  for (const auto& r : rule.remote) {
    if (r.type == type &&
        std::find(r.any_one_of.begin(), r.any_one_of.end(), value) != r.any_one_of.end()) {
      return true;
    }
  }
  return false;
}

kpx_client::KPXIDPMappingRule TenantRule(const std::string& domain_id,
                                         const IDPTenantMappingArgs& a) {
  kpx_client::KPXIDPMappingLocal local;
  local.user = kpx_client::KPXIDPUser{"ZarnVeltUser-{0}", "{1}", "auto", {domain_id}};
  local.group = kpx_client::KPXIDPGroup{a.group_name, {domain_id}};
  kpx_client::KPXIDPMappingRule rule;
  rule.local = {local};
  rule.remote = {
      {"sub", {}, false},
      {"email", {}, false},
      {"role_id", {a.role_pattern}, true},
      {"tenants", {a.tenant_uuid}, false},
  };
  return rule;
}

core::Error WriteRules(const core::Context& ctx, const webcp::IDPLink& idp,
                       std::vector<kpx_client::KPXIDPMappingRule> rules) {
  kpx_client::KPXIDPRequest args;
  args.params.mapping = std::move(rules);
  args.send_empty_mapping = true;
  return core::Wrap(idp.Put(ctx, args).error(), "failed to update IDP mapping");
}

}  // namespace

int findTenantRule(const std::vector<kpx_client::KPXIDPMappingRule>& rules,
                   const std::string& tenant_uuid, const std::string& role_pattern) {
  for (size_t i = 0; i < rules.size(); ++i) {
    if (Lists(rules[i], "tenants", tenant_uuid) && Lists(rules[i], "role_id", role_pattern)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

core::Error AddTenantsToIDPGroup(const core::Context& ctx, const webcp::API& panel,
                                 const std::string& domain_id, const std::string& idp_id,
                                 const std::vector<IDPTenantMappingArgs>& wanted) {
  const auto held = kpx_client::LockIDPMapping(domain_id, idp_id);
  const webcp::IDPLink link = panel.Domains().Domain(domain_id).IDPs().IDP(idp_id);
  auto idp = link.Get(ctx);
  if (!idp.ok()) return core::Wrap(idp.error(), "failed to get IDP");
  std::vector<kpx_client::KPXIDPMappingRule> rules = idp->data.mapping;
  bool changed = false;
  for (const IDPTenantMappingArgs& w : wanted) {
    const int at = findTenantRule(rules, w.tenant_uuid, w.role_pattern);
    if (at < 0) {
      rules.push_back(TenantRule(domain_id, w));
      changed = true;
      continue;
    }
    for (auto& local : rules[at].local) {
      if (local.group && local.group->name != w.group_name) {
        local.group->name = w.group_name;
        changed = true;
      }
    }
  }
  // Rules that already say what is wanted are not written again: a repeated refresh of a
  // healed provider changes nothing on the panel.
  if (!changed) return {};
  return WriteRules(ctx, link, std::move(rules));
}

core::Error AddTenantRulesToIDP(const core::Context& ctx, const webcp::API& panel,
                                const std::string& domain_id, const std::string& idp_id,
                                const std::string& tenant_uuid,
                                const std::vector<GroupRole>& rules) {
  std::vector<IDPTenantMappingArgs> wanted;
  for (const auto& [group, role] : rules) wanted.push_back({tenant_uuid, group, role});
  return AddTenantsToIDPGroup(ctx, panel, domain_id, idp_id, wanted);
}

core::Result<std::vector<kpx_client::KPXIDPMappingRule>> GetIDPMappingRules(
    const core::Context& ctx, const webcp::API& panel, const std::string& domain_id,
    const std::string& idp_id) {
  auto idp = panel.Domains().Domain(domain_id).IDPs().IDP(idp_id).Get(ctx);
  if (!idp.ok()) return core::Wrap(idp.error(), "failed to get IDP");
  return idp->data.mapping;
}

core::Error RemoveTenantFromIDP(const core::Context& ctx, const webcp::API& panel,
                                const std::string& domain_id, const std::string& idp_id,
                                const std::string& tenant_uuid) {
  const auto held = kpx_client::LockIDPMapping(domain_id, idp_id);
  const webcp::IDPLink link = panel.Domains().Domain(domain_id).IDPs().IDP(idp_id);
  auto idp = link.Get(ctx);
  if (!idp.ok()) return core::Wrap(idp.error(), "failed to get IDP");
  std::vector<kpx_client::KPXIDPMappingRule> kept;
  for (kpx_client::KPXIDPMappingRule rule : idp->data.mapping) {
    if (!Lists(rule, "tenants", tenant_uuid)) {
      kept.push_back(std::move(rule));
      continue;
    }
    // Other tenants of a shared rule keep their access.
    bool others = false;
    for (auto& remote : rule.remote) {
      if (remote.type != "tenants") continue;
      auto& ids = remote.any_one_of;
      ids.erase(std::remove(ids.begin(), ids.end(), tenant_uuid), ids.end());
      others = others || !ids.empty();
    }
    if (others) kept.push_back(std::move(rule));
  }
  return WriteRules(ctx, link, std::move(kept));
}

}  // namespace webcpx
