/*
 * Edits the panel's identity-provider mapping rules per tenant, finding each rule by a tenant UUID
 * in its "tenants" remote paired with a role pattern in its "role_id" remote. Every writer takes
 * the provider's lock, reads the whole rule list, edits a copy and writes the whole list back.
 * Most writers go through ChangeRules, which skips the write when nothing changed. Removals take
 * the tenant out of shared rules and drop a rule only when no tenant remains in it. RulesHold and
 * findTenantRule only read, so callers can check a list before deciding to write.
 */
#include "connector/internal/provisioning/webcpx/idp_rules.h"

#include <algorithm>
#include <functional>

#include "pkg/kpx/kpx_client/mapping_lock.h"

namespace webcpx {
namespace {

// True when some remote of the given type lists the value exactly; a rule with several remotes of
// that type matches if any one of them does.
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
  // The tenants remote lists only this tenant and role_id holds the pattern, so findTenantRule
  // finds this rule again by the same pair on a later pass.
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
  // Set so that an empty list is still sent, which is how removing a provider's last rule clears
  // them.
  args.send_empty_mapping = true;
  return core::Wrap(idp.Put(ctx, args).error(), "failed to update IDP mapping");
}

using Rules = std::vector<kpx_client::KPXIDPMappingRule>;

// Reads the provider's rules, changes them and writes them all back, holding the provider's
// lock throughout. `change` says whether it changed anything: rules that already say what is
// wanted are not written again, so a repeated pass over a healed provider changes nothing.
core::Error ChangeRules(const core::Context& ctx, const webcp::API& panel,
                        const std::string& domain_id, const std::string& idp_id,
                        const std::function<bool(Rules&)>& change) {
  const auto held = kpx_client::LockIDPMapping(ctx, domain_id, idp_id);
  if (!held.ok()) return core::Wrap(held.error(), "failed to wait for the IDP's rule lock");
  const webcp::IDPLink link = panel.Domains().Domain(domain_id).IDPs().IDP(idp_id);
  auto idp = link.Get(ctx);
  if (!idp.ok()) return core::Wrap(idp.error(), "failed to get IDP");
  // The change works on this copy; the provider is untouched until WriteRules sends it.
  Rules rules = idp->data.mapping;
  if (!change(rules)) return {};
  return WriteRules(ctx, link, std::move(rules));
}

}  // namespace

// A linear scan returning the first index where both remotes match; a rule shared by several
// tenants is found for each of them.
int findTenantRule(const std::vector<kpx_client::KPXIDPMappingRule>& rules,
                   const std::string& tenant_uuid, const std::string& role_pattern) {
  for (size_t i = 0; i < rules.size(); ++i) {
    if (Lists(rules[i], "tenants", tenant_uuid) && Lists(rules[i], "role_id", role_pattern)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool RulesHold(const std::vector<kpx_client::KPXIDPMappingRule>& rules,
               const std::vector<IDPTenantMappingArgs>& wanted) {
  for (const IDPTenantMappingArgs& w : wanted) {
    const int at = findTenantRule(rules, w.tenant_uuid, w.role_pattern);
    if (at < 0) return false;
    for (const auto& local : rules[static_cast<size_t>(at)].local) {
      // Locals without a group pass; only a group with another name fails, which is the same case
      // AddTenantsToIDPGroup renames.
      if (local.group && local.group->name != w.group_name) return false;
    }
  }
  return true;
}

core::Error AddTenantsToIDPGroup(const core::Context& ctx, const webcp::API& panel,
                                 const std::string& domain_id, const std::string& idp_id,
                                 const std::vector<IDPTenantMappingArgs>& wanted,
                                 std::vector<IDPTenantMappingArgs>* added) {
  return ChangeRules(ctx, panel, domain_id, idp_id, [&](Rules& rules) {
    bool changed = false;
    for (const IDPTenantMappingArgs& w : wanted) {
      // Searching the list being built means a duplicate in wanted finds the rule appended for the
      // first one and is not appended twice.
      const int at = findTenantRule(rules, w.tenant_uuid, w.role_pattern);
      if (at < 0) {
        rules.push_back(TenantRule(domain_id, w));
        // Recorded before the write, so `added` lists the appended rules even when the write
        // fails; a failed lock or read leaves it untouched.
        if (added != nullptr) added->push_back(w);
        changed = true;
        continue;
      }
      // Every grouped local of the found rule is renamed, not only the first.
      for (auto& local : rules[at].local) {
        if (local.group && local.group->name != w.group_name) {
          local.group->name = w.group_name;
          changed = true;
        }
      }
    }
    return changed;
  });
}

core::Error AddTenantRulesToIDP(const core::Context& ctx, const webcp::API& panel,
                                const std::string& domain_id, const std::string& idp_id,
                                const std::string& tenant_uuid, const std::vector<GroupRole>& rules,
                                std::vector<std::string>* added) {
  std::vector<IDPTenantMappingArgs> wanted;
  // Each (group, role) pair becomes wanted args for this one tenant.
  for (const auto& [group, role] : rules) wanted.push_back({tenant_uuid, group, role});
  std::vector<IDPTenantMappingArgs> appended;
  core::Error err = AddTenantsToIDPGroup(ctx, panel, domain_id, idp_id, wanted, &appended);
  if (added != nullptr) {
    // Copied out even when err is set, since appended was filled before the write.
    for (const IDPTenantMappingArgs& a : appended) added->push_back(a.role_pattern);
  }
  return err;
}

core::Result<std::vector<kpx_client::KPXIDPMappingRule>> GetIDPMappingRules(
    const core::Context& ctx, const webcp::API& panel, const std::string& domain_id,
    const std::string& idp_id) {
  // Reads without the provider's lock, so the list returned is a snapshot that a concurrent writer
  // may replace.
  auto idp = panel.Domains().Domain(domain_id).IDPs().IDP(idp_id).Get(ctx);
  if (!idp.ok()) return core::Wrap(idp.error(), "failed to get IDP");
  return idp->data.mapping;
}

namespace {

// Takes the tenant out of the rule's "tenants" remotes; whether other tenants remain in it.
bool DropTenant(kpx_client::KPXIDPMappingRule& rule, const std::string& tenant_uuid) {
  bool others = false;
  for (auto& remote : rule.remote) {
    if (remote.type != "tenants") continue;
    auto& ids = remote.any_one_of;
    ids.erase(std::remove(ids.begin(), ids.end(), tenant_uuid), ids.end());
    // Accumulates over every tenants remote; a rule with no such remote returns false, and callers
    // then erase it. Example: tenants [a, b] minus a leaves [b] and returns true.
    others = others || !ids.empty();
  }
  return others;
}

}  // namespace

core::Error RemoveTenantRulesFromIDP(const core::Context& ctx, const webcp::API& panel,
                                     const std::string& domain_id, const std::string& idp_id,
                                     const std::string& tenant_uuid,
                                     const std::vector<std::string>& role_patterns) {
  return ChangeRules(ctx, panel, domain_id, idp_id, [&](Rules& rules) {
    bool changed = false;
    for (const std::string& pattern : role_patterns) {
      // Only the first rule matching each pattern is touched; after an erase, the next pattern
      // searches the shifted list afresh.
      const int at = findTenantRule(rules, tenant_uuid, pattern);
      if (at < 0) continue;
      changed = true;
      if (!DropTenant(rules[static_cast<size_t>(at)], tenant_uuid)) {
        rules.erase(rules.begin() + at);
      }
    }
    return changed;
  });
}

core::Error RemoveTenantGroupRulesFromIDP(const core::Context& ctx, const webcp::API& panel,
                                          const std::string& domain_id, const std::string& idp_id,
                                          const std::string& tenant_uuid,
                                          const std::vector<std::string>& group_names) {
  // True when any local's group name is in group_names; locals without a group never match.
  auto maps_to_named = [&](const kpx_client::KPXIDPMappingRule& rule) {
    for (const auto& local : rule.local) {
      if (local.group && std::find(group_names.begin(), group_names.end(), local.group->name) !=
                             group_names.end()) {
        return true;
      }
    }
    return false;
  };
  return ChangeRules(ctx, panel, domain_id, idp_id, [&](Rules& rules) {
    bool changed = false;
    // The index advances only when rule i is kept; after an erase, the next rule slides into
    // position i.
    for (size_t i = 0; i < rules.size();) {
      if (!Lists(rules[i], "tenants", tenant_uuid) || !maps_to_named(rules[i])) {
        ++i;
        continue;
      }
      changed = true;
      if (DropTenant(rules[i], tenant_uuid)) {
        ++i;
      } else {
        rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    return changed;
  });
}

core::Error RemoveTenantFromIDP(const core::Context& ctx, const webcp::API& panel,
                                const std::string& domain_id, const std::string& idp_id,
                                const std::string& tenant_uuid) {
  // Unlike ChangeRules, this path always writes, even when no rule listed the tenant.
  const auto held = kpx_client::LockIDPMapping(ctx, domain_id, idp_id);
  if (!held.ok()) return core::Wrap(held.error(), "failed to wait for the IDP's rule lock");
  const webcp::IDPLink link = panel.Domains().Domain(domain_id).IDPs().IDP(idp_id);
  auto idp = link.Get(ctx);
  if (!idp.ok()) return core::Wrap(idp.error(), "failed to get IDP");
  std::vector<kpx_client::KPXIDPMappingRule> kept;
  // Taken by value so that DropTenant edits a copy, which then moves into kept.
  for (kpx_client::KPXIDPMappingRule rule : idp->data.mapping) {
    if (!Lists(rule, "tenants", tenant_uuid)) {
      kept.push_back(std::move(rule));
      continue;
    }
    // Other tenants of a shared rule keep their access.
    if (DropTenant(rule, tenant_uuid)) kept.push_back(std::move(rule));
  }
  return WriteRules(ctx, link, std::move(kept));
}

}  // namespace webcpx
