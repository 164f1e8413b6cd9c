/*
 * Carries out the global-idp pass. Run lists the registrations and sorts out the ineligible ones
 * as skipped. It logs in to the panel once per run and counts how many registrations name each
 * idp_id. It then hands each candidate to healRegistration, which either counts it as already
 * owning its provider or runs heal. heal's steps run in a fixed order: OIDC client, per-DC
 * provider, tenant locks, mapping rules, ZVMS login-URL push, compare-and-set store. The
 * registration-changed event is published afterwards, once the tenant guards are gone. The
 * apply_mappings and persist steps can be injected; when they are empty, they are bound to the
 * reconciler's own methods.
 */
#include "connector/internal/reconcile/global_idp.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "connector/internal/events/events.h"
#include "connector/internal/provisioning/webcpx/idp_rules.h"
#include "connector/internal/reconcile/live_tenants.h"
#include "connector/internal/reconcile/load_configuration.h"
#include "connector/internal/reconcile/record.h"
#include "connector/internal/reconcile/tenant_lock.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"

namespace reconcile {

// Returned when the compare-and-set touches no row because the row's idp_id no longer equals the
// one read when the pass listed registrations. It is recorded as a failure, so the result stays
// incomplete and the next run retries.
const core::Error kConcurrentlyRepointed =
    core::New("registration was concurrently re-pointed (idp_id changed); will retry next pass");

std::string SSOLoginURL(const std::string& self_service_panel_url, const std::string& domain_name,
                        const std::string& idp_id) {
  return fmt::format("{}/login/{}/{}", self_service_panel_url, domain_name, idp_id);
}

namespace {

// Tenants whose rules a registration's provider carries: those that exist on the cluster and
// have their groups.
bool globalIdpMapsTenant(const database::Tenant& t) {
  // Tenants in any other status are left out, and so is a tenant with no group_name, since its
  // admin rule and both default group names derive from it.
  return (t.status == database::TenantStatus::kProvisioned ||
          t.status == database::TenantStatus::kProvisioning ||
          t.status == database::TenantStatus::kDisabled ||
          t.status == database::TenantStatus::kSoftDeleted) &&
         !t.group_name.empty();
}

// The three rules of a tenant: its admin, reader and support-operator groups.
void appendGlobalIdpMappings(const database::Tenant& t,
                             std::vector<webcpx::IDPTenantMappingArgs>& out) {
  // Each mapped tenant yields exactly three rules, all keyed by its uuid string.
  const std::string id = t.uuid.String();
  out.push_back({id, t.group_name, webcpx::kAdminRolePattern});
  // With group "acme" and empty reader or support columns, the names become "acme-ro" and
  // "acme-so".
  out.push_back({id, t.reader_group_name.empty() ? t.group_name + "-ro" : t.reader_group_name,
                 webcpx::kReaderRolePattern});
  out.push_back(
      {id,
       t.support_operator_group_name.empty() ? t.group_name + "-so" : t.support_operator_group_name,
       webcpx::kSupportRolePattern});
}

// The first reason the registration cannot be healed; empty when it can.
std::string globalIdpIneligible(const logic::Registration& reg) {
  // Checks run in this order and the first hit decides the reason, so a registration being deleted
  // reports that even when it lacks other fields. Later steps dereference rmx_registration_uuid,
  // idp_id, self_service_panel_url and partner_id only for registrations that passed here.
  if (IsBeingDeleted(reg)) return kBeingDeletedReason;
  if (!reg.rmx_registration_uuid) return kNoInfraUUIDReason;
  if (Text(reg.idp_id).empty()) return kNoIdpIDReason;
  if (Text(reg.self_service_panel_url).empty()) return kNoSelfServiceURLReason;
  if (Text(reg.partner_id).empty()) return kNoPartnerIDReason;
  return "";
}

// Issuer and client credentials that the per-DC provider is configured with or refreshed to.
struct oidcClient {
  std::string issuer;
  std::string client_id;
  core::Secret client_secret;
};

// Built only through NewGlobalIDP; its state is read-only during Run, so one instance serves
// repeated passes.
class globalIDPReconciler final : public Reconciler {
 public:
  globalIDPReconciler(Deps deps, ZarnVeltServiceFactory zarnvelt_service,
                      KPXClusterFactory kpx_cluster, GlobalIDPSteps steps)
      : deps_(std::move(deps)),
        zarnvelt_service_(std::move(zarnvelt_service)),
        kpx_cluster_(std::move(kpx_cluster)),
        steps_(std::move(steps)) {
    // An empty step gets a lambda calling the reconciler's own method, so a test can replace one
    // step and keep the other.
    if (!steps_.apply_mappings) {
      steps_.apply_mappings = [this](const core::Context& ctx, const std::string& domain_id,
                                     const logic::Registration& reg, const std::string& idp_id,
                                     const HeldTenants& held) {
        return applyTenantMappingsFromDB(ctx, domain_id, reg, idp_id, held);
      };
    }
    if (!steps_.persist) {
      steps_.persist = [this](const core::Context& ctx, const logic::Registration& reg,
                              const std::string& expected, const std::string& idp_id,
                              const std::string& client_id, const core::Secret& client_secret) {
        return persistIDPCAS(ctx, reg, expected, idp_id, client_id, client_secret);
      };
    }
  }

  globalIDPReconciler(const globalIDPReconciler&) = delete;  // its steps point at it
  globalIDPReconciler& operator=(const globalIDPReconciler&) = delete;

  std::string Description() const override {
    return "Moves every registration with single sign-on onto a Global IdP of its own";
  }
  std::string Name() const override { return "global-idp"; }

  Outcome Run(const core::Context& ctx) const override {
    // A configuration failure is returned as it is, without wrapping and with no result record.
    auto cfg = LoadConfiguration(ctx, deps_);
    if (!cfg.ok()) return {nullptr, cfg.error()};
    auto regs = deps_.registrations->List(ctx);
    // A listing failure aborts the whole pass; per-registration failures later do not.
    if (!regs.ok()) return {nullptr, core::Wrap(regs.error(), "failed to list registrations")};

    GlobalIDPResult result;
    std::vector<const logic::Registration*> candidates;
    for (const logic::Registration& reg : *regs) {
      if (std::string why = globalIdpIneligible(reg); !why.empty()) {
        result.skipped.push_back({reg.uuid.String(), std::move(why)});
        continue;
      }
      candidates.push_back(&reg);
    }
    // With no candidates the panel client is never built, so a run with nothing to heal makes no
    // login.
    if (candidates.empty()) return {MakeResult(std::move(result)), {}};

    // A missing factory turns into an error rather than a call on an empty function. The one
    // client built here is shared by every heal in this run.
    auto cluster = kpx_cluster_ ? kpx_cluster_(ctx)
                                : core::Result<std::shared_ptr<const KPXCluster>>(
                                      core::New("no identity-provider client of the cluster"));
    if (!cluster.ok()) {
      return {nullptr, core::Wrap(cluster.error(), "failed to build KPX cluster client")};
    }
    // Counted once, before any heal, so that every registration sharing a provider is moved.
    std::map<std::string, int> users;
    // All listed registrations are counted, skipped ones included. For example, if A and B both
    // name provider "x" and B is being deleted, users["x"] is 2, and A is healed even when "x"
    // already carries A's expected name.
    for (const logic::Registration& reg : *regs) {
      if (!Text(reg.idp_id).empty()) ++users[*reg.idp_id];
    }
    logcore::FromContext(ctx).Info(
        "Reconciling per-registration Global IdP ownership",
        {logcore::Str("domain_name", cfg->domain_name),
         logcore::Int("candidates", static_cast<int64_t>(candidates.size())),
         logcore::Int("registrations", static_cast<int64_t>(regs->size()))});
    for (const logic::Registration* reg : candidates) {
      // Candidates always have a non-empty idp_id, so the count looked up here is at least 1. A
      // failed heal is only recorded, and the loop continues.
      healRegistration(ctx, *cfg, **cluster, *reg, users[*reg->idp_id] > 1, result);
    }
    return {MakeResult(std::move(result)), {}};
  }

 private:
  // Decides per registration: a lookup error other than not-found is a failure. Unshared, existing
  // and correctly named is already_own. Anything else, including a provider that exists under
  // another name such as a different datacenter URL, goes to heal.
  void healRegistration(const core::Context& ctx, const database::ZarnVeltConfiguration& cfg,
                        const KPXCluster& cluster, const logic::Registration& reg, bool shared,
                        GlobalIDPResult& result) const {
    const std::string expected_name = kGlobalIdpNamePrefix + reg.datacenter_url;
    auto stored = cluster.FindIdpByID(ctx, cfg.domain_name, *reg.idp_id);
    // When this is false and the lookup failed, the next branch returns, so past it !missing
    // implies stored holds a value.
    const bool missing = !stored.ok() && core::Is(stored.error(), idpmanager::kIdpNotFound);
    if (!stored.ok() && !missing) {
      fail(ctx, reg, core::Wrap(stored.error(), "look up stored idp by id"), result);
      return;
    }
    if (!shared && !missing && stored->name == expected_name) {
      ++result.already_own;
      return;
    }
    // A missing provider passes an empty issuer, which forces resolveCredentials to obtain a fresh
    // client from ZVMS.
    if (core::Error err = heal(ctx, cfg, cluster, reg, missing ? "" : stored->issuer)) {
      fail(ctx, reg, err, result);
      return;
    }
    ++result.healed;
    logcore::FromContext(ctx).Info("Healed registration onto its own per-DC Global IdP",
                                   {logcore::Str("registration_uuid", reg.uuid.String()),
                                    logcore::Str("idp_name", expected_name)});
  }

  // Keeps the registration uuid and the error text in the result record, and logs the error
  // itself.
  void fail(const core::Context& ctx, const logic::Registration& reg, const core::Error& err,
            GlobalIDPResult& result) const {
    result.failures.push_back({reg.uuid.String(), err.text()});
    logcore::FromContext(ctx).Warn(
        "Failed to heal registration Global IdP",
        {logcore::Str("registration_uuid", reg.uuid.String()), logcore::NamedErr("error", err)});
  }

  // What the row holds changes at most twice (a new client, the new provider); the other units
  // are told once, whether or not the heal went through, and only after the tenants are free
  // again, since their tenant operations rewrite the rules under those locks.
  core::Error heal(const core::Context& ctx, const database::ZarnVeltConfiguration& cfg,
                   const KPXCluster& cluster, const logic::Registration& reg,
                   const std::string& issuer) const {
    // `changed` may be set by the credentials step even when a later step fails, so the event
    // still goes out for a client that was already stored.
    bool changed = false;
    core::Error err = healSteps(ctx, cfg, cluster, reg, issuer, changed);
    if (changed) publishRegistrationChanged(ctx, reg);
    return err;
  }

  core::Error healSteps(const core::Context& ctx, const database::ZarnVeltConfiguration& cfg,
                        const KPXCluster& cluster, const logic::Registration& reg,
                        const std::string& issuer, bool& changed) const {
    // A ZVMS client is built for each registration healed, unlike the panel client, which is built
    // once per run.
    auto zv = zarnvelt_service_
                  ? zarnvelt_service_(reg)
                  : core::Result<client::ZarnVeltServicePtr>(core::New("no ZVMS client factory"));
    if (!zv.ok()) return core::Wrap(zv.error(), "build zarnvelt service");
    auto creds = resolveCredentials(ctx, **zv, reg, issuer, changed);
    if (!creds.ok()) return creds.error();
    // The partner id is parsed after the credentials step, so a bad partner id fails the heal
    // after a rotated client may already have been stored.
    auto partner = uuidx::UUID::Parse(*reg.partner_id);
    if (!partner) {
      return core::New(
          fmt::format("parse partner id {}: not a UUID", strx::Quote(*reg.partner_id)));
    }
    auto idp_id = resolvePerDCIdp(ctx, cfg, cluster, reg, *creds, *partner);
    if (!idp_id.ok()) return idp_id.error();

    // `held` is local to this function, so its guards are dropped when healSteps returns. That is
    // after the final store and before heal publishes the event.
    HeldTenants held;
    // On a busy tenant, holdTenants has already emptied `held`, so nothing stays locked.
    if (core::Error err = holdTenants(ctx, reg, held)) {
      return core::Wrap(err, "apply tenant mappings");
    }
    if (core::Error err = steps_.apply_mappings(ctx, cfg.domain_id, reg, *idp_id, held)) {
      return core::Wrap(err, "apply tenant mappings");
    }
    // Sent before the new id is stored: a push that fails leaves the registration to be healed
    // (and the URL sent) again by the next run, which would otherwise find it healed.
    client::UpdateClusterIDPArgs push{
        *reg.self_service_panel_url,
        SSOLoginURL(*reg.self_service_panel_url, cfg.domain_name, *idp_id)};
    // A second ZVMS call, carrying the formatted login URL; the one in resolveCredentials sends an
    // empty one.
    if (auto sent = (*zv)->UpdateClusterIDP(ctx, *reg.rmx_registration_uuid, push); !sent.ok()) {
      return core::Wrap(sent.error(), "push formatted sso url");
    }
    auto stored =
        steps_.persist(ctx, reg, *reg.idp_id, *idp_id, creds->client_id, creds->client_secret);
    if (!stored.ok()) return core::Wrap(stored.error(), "persist idp info");
    if (!*stored) return kConcurrentlyRepointed;
    // Set only when the new provider id was actually written.
    changed = true;
    return {};
  }

  // The stored client when the provider the registration points at still exists (its issuer
  // is known); otherwise a client issued by ZVMS, stored at once: ZVMS may have replaced the
  // client the row names, and a heal that fails later must not leave the row with a dead one.
  core::Result<oidcClient> resolveCredentials(const core::Context& ctx,
                                              const client::ZarnVeltService& zv,
                                              const logic::Registration& reg,
                                              const std::string& issuer, bool& changed) const {
    // The stored client is reused only when the provider was found (issuer known) and both the
    // client id and a non-empty secret are on the row.
    if (!issuer.empty() && !Text(reg.oidc_client_id).empty() && reg.oidc_client_secret &&
        !reg.oidc_client_secret->empty()) {
      return oidcClient{issuer, *reg.oidc_client_id, *reg.oidc_client_secret};
    }
    // Sending an empty formatted URL yields a client from ZVMS; its issuer, id and secret are used
    // from the response.
    auto issued =
        zv.UpdateClusterIDP(ctx, *reg.rmx_registration_uuid, {*reg.self_service_panel_url, ""});
    if (!issued.ok()) return core::Wrap(issued.error(), "rotate oidc client via zvms");
    // An empty issuer is rejected here because it would become the issuer of any provider created
    // later in this heal.
    if (issued->issuer_url.empty()) return core::New("zvms returned an empty IdP issuer URL");
    oidcClient out{issued->issuer_url, issued->client_id, issued->client_secret};
    // When ZVMS hands back the client already stored, nothing is written and `changed` stays
    // false.
    if (Text(reg.oidc_client_id) == out.client_id && reg.oidc_client_secret &&
        *reg.oidc_client_secret == out.client_secret) {
      return out;
    }
    // The provider id stays: only the client changes, and only while nobody re-pointed the row.
    auto stored =
        persistIDPCAS(ctx, reg, *reg.idp_id, *reg.idp_id, out.client_id, out.client_secret);
    if (!stored.ok()) return core::Wrap(stored.error(), "store oidc client");
    if (!*stored) return kConcurrentlyRepointed;
    changed = true;
    return out;
  }

  // Returns the id of the provider named after the registration's datacenter URL. A provider
  // already found by name gets the resolved client written onto it and the partner added as owner;
  // otherwise one is created with the partner as owner tenant.
  core::Result<std::string> resolvePerDCIdp(const core::Context& ctx,
                                            const database::ZarnVeltConfiguration& cfg,
                                            const KPXCluster& cluster,
                                            const logic::Registration& reg, const oidcClient& creds,
                                            const uuidx::UUID& partner) const {
    const std::string name = kGlobalIdpNamePrefix + reg.datacenter_url;
    auto found = cluster.FindIdp(ctx, cfg.domain_name, name);
    if (found.ok()) {
      if (core::Error err = cluster.UpdateIdpClient(ctx, cfg.domain_name, found->id,
                                                    creds.client_id, creds.client_secret)) {
        return core::Wrap(err, "refresh idp credentials");
      }
      // The owner rule a new provider gets, never the wider tenant rule.
      if (core::Error err = cluster.AddOwnerRule(ctx, cfg.domain_name, found->id, partner)) {
        return core::Wrap(err, "add owner to idp");
      }
      return found->id;
    }
    // Only a not-found answer leads to creating a provider; any other lookup error aborts the
    // heal.
    if (!core::Is(found.error(), idpmanager::kIdpNotFound)) {
      return core::Wrap(found.error(), "find per-dc idp by name");
    }
    idpmanager::IdpConfig config;
    config.domain_name = cfg.domain_name;
    config.issuer = creds.issuer;
    config.client_id = creds.client_id;
    config.client_secret = creds.client_secret;
    config.name = name;
    config.owner_tenant_id = partner;
    // The new provider has token API access enabled, which the existing-provider branch above
    // never changes.
    config.allow_token_api_access = true;
    auto created = cluster.CreateIdp(ctx, config);
    if (!created.ok()) return core::Wrap(created.error(), "create per-dc idp");
    // The id the panel assigned to the new provider, which becomes the registration's idp_id on
    // success.
    return *created;
  }

  // Takes every tenant whose rules the provider carries with TryLock; a busy one ends the heal
  // (what was taken is let go), since a task on it may write or remove its rules on the old
  // provider until the new id is stored.
  core::Error holdTenants(const core::Context& ctx, const logic::Registration& reg,
                          HeldTenants& held) const {
    // TryLock never waits, so a tenant held by a running task fails the heal at once instead of
    // blocking the pass.
    auto rows = ListTenants(ctx, deps_, reg.id);
    if (!rows.ok()) return core::Wrap(rows.error(), "list tenants");
    for (const database::Tenant& t : *rows) {
      if (!globalIdpMapsTenant(t)) continue;
      auto guard = TryLockTenant(t.uuid);
      if (!guard) {
        held.clear();
        return core::New(
            fmt::format("tenant {} busy; the registration heals at the next run", t.uuid.String()));
      }
      // The guard moves into the map, so each lock lives as long as `held`.
      held.emplace(t.uuid, std::move(*guard));
    }
    return {};
  }

  // Read again under the locks, so that a tenant's groups are those its last operation left.
  core::Error applyTenantMappingsFromDB(const core::Context& ctx, const std::string& domain_id,
                                        const logic::Registration& reg, const std::string& idp_id,
                                        const HeldTenants& held) const {
    // A second listing, taken after the locks are held, so rows changed between holdTenants and
    // now are seen.
    auto rows = ListTenants(ctx, deps_, reg.id);
    if (!rows.ok()) return core::Wrap(rows.error(), "list tenants");
    std::vector<webcpx::IDPTenantMappingArgs> mappings;
    for (const database::Tenant& t : *rows) {
      // Only tenants that are still mappable and were locked get rules. A tenant added after
      // holdTenants is not held and is skipped, and so is one whose status has left the mapped
      // set.
      if (globalIdpMapsTenant(t) && held.contains(t.uuid)) appendGlobalIdpMappings(t, mappings);
    }
    // No mapped tenant means no panel call and success.
    if (mappings.empty()) return {};
    // Goes through the hub's WebCP client using the domain id, whereas the cluster calls above
    // take the domain name.
    return webcpx::AddTenantsToIDPGroup(ctx, deps_.zv_hub->WebCP(), domain_id, idp_id, mappings);
  }

  core::Result<bool> persistIDPCAS(const core::Context& ctx, const logic::Registration& reg,
                                   const std::string& expected, const std::string& idp_id,
                                   const std::string& client_id,
                                   const core::Secret& client_secret) const {
    // Holds the affected-row count returned from inside the transaction; the result is true only
    // when at least one row changed.
    int64_t changed = 0;
    // The transaction's error is returned as the result's error. A zero count is not an error: it
    // comes back as false.
    core::Error err = deps_.db->WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
      auto n = deps_.db->Registrations().UpdateOIDCClientIfIDPID(ctx, ex, reg.uuid, expected,
                                                                 idp_id, client_id, client_secret);
      if (!n.ok()) return n.error();
      changed = *n;
      return core::Error();
    });
    if (err) return err;
    return changed > 0;
  }

  void publishRegistrationChanged(const core::Context& ctx, const logic::Registration& reg) const {
    // Without an event bus, a change is stored but never announced.
    if (!deps_.event_bus) return;
    // The row is changed already; a subscriber's failure cannot undo that.
    if (core::Error err = deps_.event_bus->Publish(ctx, events::EventRegistrationChanged())) {
      logcore::FromContext(ctx).Warn(
          "Failed to publish registration changed event",
          {logcore::Str("registration_uuid", reg.uuid.String()), logcore::NamedErr("error", err)});
    }
  }

  Deps deps_;
  ZarnVeltServiceFactory zarnvelt_service_;
  KPXClusterFactory kpx_cluster_;
  // May hold lambdas that capture `this`, which is why the class cannot be copied.
  GlobalIDPSteps steps_;
};

}  // namespace

// make_shared constructs the reconciler in place and never moves it, so the `this` captured by
// default steps stays valid for as long as the returned pointer lives.
std::shared_ptr<const Reconciler> NewGlobalIDP(Deps deps, ZarnVeltServiceFactory zarnvelt_service,
                                               KPXClusterFactory kpx_cluster,
                                               GlobalIDPSteps steps) {
  return std::make_shared<globalIDPReconciler>(std::move(deps), std::move(zarnvelt_service),
                                               std::move(kpx_cluster), std::move(steps));
}

}  // namespace reconcile
