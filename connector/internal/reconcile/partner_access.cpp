#include "connector/internal/reconcile/partner_access.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "connector/internal/provisioning/kpx/assignments.h"
#include "connector/internal/provisioning/kpx/groups.h"
#include "connector/internal/provisioning/kpx/roles.h"
#include "connector/internal/provisioning/webcpx/idp_rules.h"
#include "connector/internal/reconcile/domain_scope.h"
#include "connector/internal/reconcile/live_tenants.h"
#include "connector/internal/reconcile/partner_chains.h"
#include "connector/internal/reconcile/record.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/logcore/context.h"

namespace reconcile {
namespace {

constexpr char kPartnerGroupPrefix[] = "grp-partner-";

using PartnerSet = std::set<std::string>;

// Partner ids are the account server's tenant ids: canonical UUID texts only, so that nothing
// else (an empty or damaged stored value) ever names groups or rules to remove.
bool isPartnerID(const std::string& id) {
  auto parsed = uuidx::UUID::Parse(id);
  return parsed.has_value() && parsed->String() == id;
}

std::string partnerAdminGroup(const std::string& partner) { return kPartnerGroupPrefix + partner; }
std::string partnerReaderGroup(const std::string& partner) {
  return partnerAdminGroup(partner) + "-ro";
}
// The partner's two rules on a provider: its groups, by the roles a federated user holds.
std::vector<webcpx::GroupRole> partnerRules(const std::string& partner) {
  return {{partnerAdminGroup(partner), webcpx::kAdminRolePattern},
          {partnerReaderGroup(partner), webcpx::kReaderRolePattern}};
}

bool isPartnerEligible(const database::Tenant& t) {
  return IsLive(t) && t.kind == database::TenantKind::kCustomer && !Text(t.kpx_project_id).empty();
}

// The project roles of groups as the pass found them at its start (project_admin,
// project_reader, image_upload: one listing each), so that a pass over a healed cluster only
// reads: an assignment already held is not written again. Not loaded (the listing failed):
// every assignment is written as if none were held, and every revocation is sent.
class partnerRoleIndex {
 public:
  void Load(const core::Context& ctx, const openstack::Hub& hub) {
    if (tried_) return;
    tried_ = true;
    std::set<std::tuple<std::string, std::string, std::string>> held;
    for (const char* role : {"project_admin", "project_reader", "image_upload"}) {
      auto id = kpx::resolveRoleID(ctx, hub, role);
      if (!id.ok()) return warn(ctx, id.error());
      auto listed = kpx::ListRoleAssignments(ctx, hub, *id);
      if (!listed.ok()) return warn(ctx, listed.error());
      for (const kpx::ListedAssignment& a : *listed) {
        if (a.group_id.empty() || a.project_id.empty() || a.inherited) continue;
        held.emplace(role, a.group_id, a.project_id);
      }
    }
    held_ = std::move(held);
    loaded_ = true;
  }
  // True only when the listing showed it.
  bool Holds(const std::string& role, const std::string& group, const std::string& project) const {
    return loaded_ && held_.contains({role, group, project});
  }
  // True unless the listing showed it absent.
  bool MayHold(const std::string& role, const std::string& group,
               const std::string& project) const {
    return !loaded_ || held_.contains({role, group, project});
  }

 private:
  static void warn(const core::Context& ctx, const core::Error& err) {
    logcore::FromContext(ctx).Warn("Failed to list partner role assignments; writing them all",
                                   {logcore::NamedErr("error", err)});
  }
  bool tried_ = false;
  bool loaded_ = false;
  std::set<std::tuple<std::string, std::string, std::string>> held_;
};

// The rules of the identity providers as the pass read them: each provider once per pass,
// however many registrations use it and however many partners it names. A failed read is not
// kept: the next registration that uses the provider reads it again. A change still goes
// through the provider's lock and reads the rules again there; what a partner's rules are
// already known to say is only written again when a removal in this pass may have touched
// them, so a removal forgets the provider.
class partnerProviderRules {
 public:
  using Rules = std::vector<kpx_client::KPXIDPMappingRule>;

  core::Result<Rules> Read(const core::Context& ctx, const webcp::API& panel,
                           const std::string& domain_id, const std::string& idp) {
    if (auto it = read_.find(idp); it != read_.end()) return it->second;
    auto rules = webcpx::GetIDPMappingRules(ctx, panel, domain_id, idp);
    if (!rules.ok()) return rules.error();
    return read_.emplace(idp, std::move(*rules)).first->second;
  }
  // Whether the rules as read hold the partner's two rules as adding them would leave them
  // (found by partner and role pattern, naming the partner's groups).
  bool Hold(const std::string& idp, const std::string& partner) const {
    auto it = read_.find(idp);
    if (it == read_.end()) return false;
    std::vector<webcpx::IDPTenantMappingArgs> wanted;
    for (const auto& [group, pattern] : partnerRules(partner)) {
      wanted.push_back({partner, group, pattern});
    }
    return webcpx::RulesHold(it->second, wanted);
  }
  void Forget(const std::string& idp) { read_.erase(idp); }

 private:
  std::map<std::string, Rules> read_;
};

// What one registration's part of the pass found out.
struct partnerRegistrationPass {
  const logic::Registration* reg = nullptr;
  std::vector<std::string> idps;  // the global provider, then the datacenter's; each when set
  PartnerSet seen;                // named by its providers' rules or its tenants' stored grants
  std::map<std::string, PartnerSet> on_idp;  // named by the rules of each provider read
  PartnerSet found;                          // in the chain of a tenant granted in this pass
  PartnerSet kept;        // of tenants this pass left alone: neither granted nor removed
  bool blocked = false;   // a chain or pricing mode failed: nothing it saw is removed
  bool resolved = false;  // its tenants were gone through (its rules are asserted)
  bool unknown = false;   // its tenants could not be listed: no group may go
};

class partnerAccessReconciler final : public Reconciler {
 public:
  partnerAccessReconciler(Deps deps, AccountServerFactory account_server)
      : deps_(std::move(deps)), account_server_(std::move(account_server)) {}

  std::string Description() const override {
    return "Gives the partners above each customer tenant SSO access to it, and takes it away "
           "from partners no longer there";
  }
  std::string Name() const override { return "partner-access"; }

  Outcome Run(const core::Context& ctx) const override {
    auto pass = StartRegistrationPass(ctx, deps_, "Reconciling partner SSO access");
    if (!pass.ok()) return {nullptr, pass.error()};
    const std::string domain_id = pass->cfg.domain_id;
    database::PartnerGroupsJSON groups = pass->cfg.partner_group_ids;
    PartnerAccessResult result;
    core::Error err;
    if (!pass->regs.empty()) {
      // Role ids are listed once per pass.
      err = WithDomainScope(
          kpx::WithRoleCache(ctx), deps_, domain_id,
          [&](const core::Context& ctx, const std::shared_ptr<openstack::Hub>& hub) {
            partnerRoleIndex roles;
            partnerProviderRules providers;
            Work w{ctx, *hub, deps_.zv_hub->WebCP(), domain_id, groups, result, roles, providers};
            std::vector<partnerRegistrationPass> regs;
            for (const logic::Registration& reg : pass->regs) {
              regs.push_back(reconcileRegistration(w, reg));
            }
            teardownDepartedPartners(w, regs);
            for (const partnerRegistrationPass& r : regs) assertPartnerRules(w, r);
            return core::Error();
          });
    }
    // On the cleanup context: the ids of the groups this pass made reach the map also when the
    // pass's own context ended on the way (the boot run's deadline, a stop).
    core::Error saved = deps_.db->WithTx(
        cleanupctx::Get(ctx), [&](const core::Context& ctx, database::Executor& ex) {
          return deps_.config_store->UpdatePartnerGroupIDs(ctx, ex, groups);
        });
    if (saved) {
      logcore::FromContext(ctx).Warn("failed to persist partner group IDs",
                                     {logcore::NamedErr("error", saved)});
    }
    return {MakeResult(std::move(result)), err};
  }

 private:
  // What every step of one pass works with.
  struct Work {
    const core::Context& ctx;
    const openstack::Hub& hub;
    const webcp::API& panel;
    const std::string& domain_id;
    database::PartnerGroupsJSON& groups;
    PartnerAccessResult& result;
    partnerRoleIndex& roles;
    partnerProviderRules& providers;

    void Fail(const std::string& subject, const std::string& text) const {
      result.failures.push_back({subject, text});
      logcore::FromContext(ctx).Warn(
          "Partner access step failed",
          {logcore::Str("subject", subject), logcore::Str("error", text)});
    }
  };

  partnerRegistrationPass reconcileRegistration(const Work& w,
                                                const logic::Registration& reg) const {
    partnerRegistrationPass r;
    r.reg = &reg;
    const std::string owner = Text(reg.partner_id);
    if (owner.empty()) return r;
    for (const std::string& idp : {Text(reg.idp_id), Text(reg.dc_idp_id)}) {
      if (!idp.empty()) r.idps.push_back(idp);
    }
    const std::string reg_uuid = reg.uuid.String();
    auto rows = ListTenants(w.ctx, deps_, reg.id);
    if (!rows.ok()) {
      w.Fail(reg_uuid, "list tenants: " + rows.error().text());
      r.blocked = true;
      r.unknown = true;
      return r;
    }
    if (rows->empty()) return r;
    seenPartners(w, *rows, r);
    auto api = account_server_
                   ? account_server_(reg)
                   : core::Result<accountsrv::API>(core::New("no account server client"));
    if (!api.ok()) {
      w.Fail(reg_uuid, "build account server client: " + api.error().text());
      r.blocked = true;
      return r;
    }
    // The chains are only read here; every write below goes tenant by tenant, in their order.
    std::vector<uuidx::UUID> eligible;
    for (const database::Tenant& listed : *rows) {
      if (isPartnerEligible(listed)) eligible.push_back(listed.uuid);
    }
    auto chains = ReadPartnerChains(w.ctx, *api, owner, eligible);
    if (!chains.ok()) {
      w.Fail(reg_uuid, "read partner chains: " + chains.error().text());
      r.blocked = true;
      return r;
    }
    size_t next = 0;
    for (const database::Tenant& listed : *rows) {
      if (!isPartnerEligible(listed)) {
        keep(listed, r);
        continue;
      }
      reconcileTenant(w, listed, (*chains)[next++], r);
    }
    r.resolved = true;
    return r;
  }

  void seenPartners(const Work& w, const std::vector<database::Tenant>& rows,
                    partnerRegistrationPass& r) const {
    for (const std::string& idp : r.idps) {
      auto rules = w.providers.Read(w.ctx, w.panel, w.domain_id, idp);
      if (!rules.ok()) {
        w.Fail(idp, "read idp mapping: " + rules.error().text());
        continue;
      }
      for (const auto& rule : *rules) {
        for (const auto& local : rule.local) {
          if (!local.group) continue;
          auto [partner, ok] = kpx::ParsePartnerUUIDFromGroupName(local.group->name);
          if (!ok) continue;
          r.seen.insert(partner);
          r.on_idp[idp].insert(partner);
        }
      }
    }
    for (const database::Tenant& t : rows) {
      for (const std::string& id : t.access_grant_uuids.values) {
        if (isPartnerID(id)) r.seen.insert(id);
      }
    }
  }

  static void keep(const database::Tenant& t, partnerRegistrationPass& r) {
    for (const std::string& id : t.access_grant_uuids.values) {
      if (isPartnerID(id)) r.kept.insert(id);
    }
  }

  // The chain and the pricing mode were read before, with the other tenants', without the
  // tenant's lock: a tenant whose partners are all in place needs no write, so it is neither
  // locked nor read again. Any write happens under the lock, on the row as it is then.
  void reconcileTenant(const Work& w, const database::Tenant& listed, const PartnerChainRead& read,
                       partnerRegistrationPass& r) const {
    const std::string uuid = listed.uuid.String();
    if (read.chain_error) {
      w.Fail(uuid, "resolve partner chain: " + read.chain_error.text());
      r.blocked = true;
      keep(listed, r);
      return;
    }
    if (read.record_error) {
      w.Fail(uuid, "fetch pricing mode: " + read.record_error.text());
      r.blocked = true;
      keep(listed, r);
      return;
    }
    const std::vector<std::string>& chain = read.chain;
    const std::string& mode = read.pricing_mode;
    if (mode.empty()) {
      logcore::FromContext(w.ctx).Warn(
          "Tenant has no pricing mode; partner image_upload role left unchanged",
          {logcore::Str("tenant_uuid", uuid)});
    }
    w.roles.Load(w.ctx, w.hub);
    if (inPlace(w, listed, chain, mode)) {
      r.found.insert(chain.begin(), chain.end());
      w.result.granted += static_cast<int>(chain.size());
      ++w.result.processed;
      return;
    }
    TakenTenant taken = TakeTenant(w.ctx, deps_, listed.uuid);
    switch (taken.state) {
      case TakenTenant::State::kBusy:
        w.result.skipped.push_back({uuid, std::string(kTenantBusy)});
        keep(listed, r);
        return;
      case TakenTenant::State::kFailed:
        w.Fail(uuid, "read tenant: " + taken.error.text());
        keep(listed, r);
        return;
      case TakenTenant::State::kGone:
        keep(listed, r);
        return;
      case TakenTenant::State::kTaken:
        break;
    }
    const database::Tenant& t = taken.row;
    if (!isPartnerEligible(t)) {
      keep(t, r);
      return;
    }
    const bool granted = grantPartners(w, t, chain, mode, r);
    const bool unassigned = unassignDepartedPartners(w, t, chain);
    if (granted && unassigned) persistAccessGrants(w, t, chain);
    ++w.result.processed;
  }

  // Whether the tenant's stored grants are its chain and every partner of it has its stored
  // groups holding their roles on the project, image_upload as the pricing mode asks.
  static bool inPlace(const Work& w, const database::Tenant& t,
                      const std::vector<std::string>& chain, const std::string& mode) {
    if (grantsDiffer(t.access_grant_uuids.values, chain)) return false;
    const PartnerSet stored(t.access_grant_uuids.values.begin(), t.access_grant_uuids.values.end());
    if (stored.size() != chain.size()) return false;  // a repeated id: let the write settle it
    const std::string project = Text(t.kpx_project_id);
    for (const std::string& partner : chain) {
      auto it = w.groups.groups.find(partner);
      if (it == w.groups.groups.end()) return false;
      const database::PartnerGroupEntry& ids = it->second;
      if (!w.roles.Holds("project_admin", ids.admin_group_id, project) ||
          !w.roles.Holds("project_reader", ids.reader_group_id, project)) {
        return false;
      }
      const bool upload = w.roles.Holds("image_upload", ids.admin_group_id, project);
      if (mode == "production" && !upload) return false;
      if (!mode.empty() && mode != "production" && upload) return false;
    }
    return true;
  }

  // The stored list differs from the chain when their lengths differ or a stored id is not in
  // the chain; order and repetition are otherwise ignored.
  static bool grantsDiffer(const std::vector<std::string>& stored,
                           const std::vector<std::string>& chain) {
    const PartnerSet current(chain.begin(), chain.end());
    bool differ = stored.size() != chain.size();
    for (const std::string& id : stored) differ = differ || !current.contains(id);
    return differ;
  }

  // Whether every partner of the chain got both groups and its image_upload role.
  bool grantPartners(const Work& w, const database::Tenant& t,
                     const std::vector<std::string>& chain, const std::string& mode,
                     partnerRegistrationPass& r) const {
    const std::string uuid = t.uuid.String();
    const std::string project = Text(t.kpx_project_id);
    bool ok = true;
    for (const std::string& partner : chain) {
      r.found.insert(partner);
      database::PartnerGroupEntry stored;
      if (auto it = w.groups.groups.find(partner); it != w.groups.groups.end()) {
        stored = it->second;
      }
      // Stored groups that hold their roles here exist (an assignment goes with its group):
      // nothing to write.
      const bool in_place = w.roles.Holds("project_admin", stored.admin_group_id, project) &&
                            w.roles.Holds("project_reader", stored.reader_group_id, project);
      std::string admin_id = stored.admin_group_id;
      if (!in_place) {
        auto [admin, admin_err] = kpx::EnsurePartnerGroup(w.ctx, w.hub, w.domain_id, partner,
                                                          stored.admin_group_id, project);
        auto [reader, reader_err] = kpx::EnsurePartnerReaderGroup(
            w.ctx, w.hub, w.domain_id, partner, stored.reader_group_id, project);
        if (!admin.id.empty()) w.groups.groups[partner].admin_group_id = admin.id;
        if (admin_err) {
          w.Fail(uuid, fmt::format("ensure partner admin group {}: {}", partner, admin_err.text()));
          ok = false;
          continue;
        }
        if (!reader.id.empty()) w.groups.groups[partner].reader_group_id = reader.id;
        if (reader_err) {
          w.Fail(uuid,
                 fmt::format("ensure partner reader group {}: {}", partner, reader_err.text()));
          ok = false;
          continue;
        }
        admin_id = admin.id;
      }
      // A record without a pricing mode must not take the role from every partner.
      core::Error err;
      if (mode == "production" && !w.roles.Holds("image_upload", admin_id, project)) {
        err = kpx::EnsureImageUploadOnAdminGroup(w.ctx, w.hub, project, admin_id);
      } else if (!mode.empty() && mode != "production" &&
                 w.roles.MayHold("image_upload", admin_id, project)) {
        err = kpx::RevokeImageUploadOnAdminGroup(w.ctx, w.hub, project, admin_id);
      }
      if (err) {
        w.Fail(uuid, fmt::format("apply image_upload for partner {}: {}", partner, err.text()));
        ok = false;
        continue;
      }
      ++w.result.granted;
    }
    return ok;
  }

  // Whether every stored partner no longer in the chain lost its roles on the project. The
  // groups stay: other tenants may use them.
  //
  // The partner's groups are those its group names find now. A revocation that answers
  // not-found counts as done, so revoking from the map's ids alone would count a group that was
  // made again (the map's write lost, or the group re-made by hand) as revoked while the real
  // one keeps project_admin, and the partner would leave the tenant's grants for good. The ids
  // the map names are revoked from as well when they differ: a group found by a stored id gets
  // its roles whatever its name now is.
  bool unassignDepartedPartners(const Work& w, const database::Tenant& t,
                                const std::vector<std::string>& chain) const {
    const std::string uuid = t.uuid.String();
    const std::string project = Text(t.kpx_project_id);
    const PartnerSet current(chain.begin(), chain.end());
    const PartnerSet stored(t.access_grant_uuids.values.begin(), t.access_grant_uuids.values.end());
    bool ok = true;
    for (const std::string& partner : stored) {
      if (current.contains(partner)) continue;
      auto named = kpx::FindPartnerGroupIDs(w.ctx, w.hub, w.domain_id, partner);
      if (!named.ok()) {
        w.Fail(uuid,
               fmt::format("unassign departed partner {}: {}", partner, named.error().text()));
        ok = false;
        continue;
      }
      database::PartnerGroupEntry mapped;
      if (auto it = w.groups.groups.find(partner); it != w.groups.groups.end()) mapped = it->second;
      auto other = [](const std::string& id, const std::string& found) {
        return id == found ? std::string() : id;
      };
      core::Error err =
          kpx::UnassignPartnerGroupFromProject(w.ctx, w.hub, project, named->first, named->second);
      if (!err) {
        err = kpx::UnassignPartnerGroupFromProject(w.ctx, w.hub, project,
                                                   other(mapped.admin_group_id, named->first),
                                                   other(mapped.reader_group_id, named->second));
      }
      if (err) {
        w.Fail(uuid, fmt::format("unassign departed partner {}: {}", partner, err.text()));
        ok = false;
        continue;
      }
      ++w.result.revoked;
    }
    return ok;
  }

  void persistAccessGrants(const Work& w, const database::Tenant& t,
                           const std::vector<std::string>& chain) const {
    if (!grantsDiffer(t.access_grant_uuids.values, chain)) return;
    core::Error err =
        deps_.db->WithTx(w.ctx, [&](const core::Context& ctx, database::Executor& ex) {
          return deps_.db->Tenants().UpdateAccessGrantUUIDs(ctx, ex, t.uuid, chain);
        });
    if (err) w.Fail(t.uuid.String(), "persist access grant uuids: " + err.text());
  }

  // Groups go only for partners that no registration found or keeps; a provider loses a
  // partner's rules only when no registration using it found or keeps the partner, and none of
  // them was blocked.
  void teardownDepartedPartners(const Work& w,
                                const std::vector<partnerRegistrationPass>& regs) const {
    PartnerSet wanted;
    std::map<std::string, const partnerRegistrationPass*> seen_by;
    bool unknown = false;
    for (const partnerRegistrationPass& r : regs) {
      unknown = unknown || r.unknown;
      if (r.blocked) {
        logcore::FromContext(w.ctx).Warn(
            "Skipping partner teardown for registration after resolve failures",
            {logcore::Str("registration_uuid", r.reg->uuid.String())});
        wanted.insert(r.seen.begin(), r.seen.end());
      }
      wanted.insert(r.found.begin(), r.found.end());
      wanted.insert(r.kept.begin(), r.kept.end());
      for (const std::string& p : r.seen) seen_by.emplace(p, &r);
    }
    // A registration whose tenants are unknown may use any partner's groups.
    for (const auto& [partner, r] : seen_by) {
      if (unknown || wanted.contains(partner)) continue;
      if (core::Error err = kpx::DeletePartnerGroups(w.ctx, w.hub, w.domain_id, partner)) {
        w.Fail(r->reg->uuid.String(),
               fmt::format("delete partner groups {}: {}", partner, err.text()));
      }
    }
    // Each provider once, with what the registrations that use it saw and want.
    struct ProviderUse {
      const partnerRegistrationPass* first = nullptr;
      bool frozen = false;
      PartnerSet seen;  // partners its rules name
      PartnerSet wanted;
    };
    std::map<std::string, ProviderUse> providers;
    for (const partnerRegistrationPass& r : regs) {
      if (!r.resolved && !r.blocked) continue;  // no tenants: it neither sees nor wants
      for (const std::string& idp : r.idps) {
        ProviderUse& use = providers[idp];
        if (use.first == nullptr) use.first = &r;
        use.frozen = use.frozen || r.blocked;
        if (auto it = r.on_idp.find(idp); it != r.on_idp.end()) {
          use.seen.insert(it->second.begin(), it->second.end());
        }
        use.wanted.insert(r.found.begin(), r.found.end());
        use.wanted.insert(r.kept.begin(), r.kept.end());
      }
    }
    for (const auto& [idp, use] : providers) {
      if (use.frozen) continue;
      for (const std::string& partner : use.seen) {
        if (use.wanted.contains(partner)) continue;
        w.providers.Forget(idp);
        core::Error err = webcpx::RemoveTenantGroupRulesFromIDP(
            w.ctx, w.panel, w.domain_id, idp, partner,
            {partnerAdminGroup(partner), partnerReaderGroup(partner)});
        if (err) {
          w.Fail(use.first->reg->uuid.String(),
                 fmt::format("remove partner {} from idp {}: {}", partner, idp, err.text()));
          continue;
        }
        ++w.result.revoked;
      }
    }
  }

  void assertPartnerRules(const Work& w, const partnerRegistrationPass& r) const {
    if (!r.resolved) return;
    for (const std::string& idp : r.idps) {
      for (const std::string& partner : r.found) {
        if (w.providers.Hold(idp, partner)) continue;
        core::Error err = webcpx::AddTenantRulesToIDP(w.ctx, w.panel, w.domain_id, idp, partner,
                                                      partnerRules(partner));
        if (err) {
          w.Fail(r.reg->uuid.String(), fmt::format("assert idp rules for partner {} on idp {}: {}",
                                                   partner, idp, err.text()));
        }
      }
    }
  }

  Deps deps_;
  AccountServerFactory account_server_;
};

}  // namespace

std::shared_ptr<const Reconciler> NewPartnerAccess(Deps deps, AccountServerFactory account_server) {
  return std::make_shared<partnerAccessReconciler>(std::move(deps), std::move(account_server));
}

}  // namespace reconcile
