#include "connector/internal/unit/ctrlapiunit/controller/sso_setup.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <vector>

#include "connector/internal/database/sentinels.h"
#include "connector/internal/events/events.h"
#include "connector/internal/idp-manager/kpx_cluster.h"
#include "connector/internal/unit/ctrlapiunit/controller/panel_url.h"
#include "connector/internal/zvadmin/admin_console_url.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/logcore/context.h"
#include "pkg/syncx/keyed_locks.h"

namespace controller {
namespace {

constexpr char kDCIdpName[] = "Korvane DC IdP";

// What both providers are created with: the registration's OIDC client, owned by the partner.
struct idpClient {
  std::string domain_name;
  std::string client_id;
  core::Secret client_secret;
  uuidx::UUID owner;
};

// One setup at a time in the process: the providers are found, then created, and the second of
// two setups at once must find what the first one made. A setup that waits gives up when its
// request's context ends, so waiting requests never hold the server's workers.
syncx::KeyedLocks<int>& SetupLocks() {
  static syncx::KeyedLocks<int> locks;
  return locks;
}
constexpr int kSetupLockKey = 0;

idpmanager::IdpConfig CreationRecord(const idpClient& c, const std::string& name,
                                     const std::string& issuer) {
  idpmanager::IdpConfig cfg;
  cfg.domain_name = c.domain_name;
  cfg.issuer = issuer;
  cfg.client_id = c.client_id;
  cfg.client_secret = c.client_secret;
  cfg.name = name;
  cfg.owner_tenant_id = c.owner;
  cfg.allow_token_api_access = true;
  return cfg;
}

// The provider under the stored id when it still has the expected name, else the one of that
// name; none when neither exists.
core::Result<std::optional<idpmanager::IdpDetails>> findRegistrationIdp(
    const core::Context& ctx, const reconcile::KPXCluster& kpx, const std::string& domain_name,
    const std::string& name, const std::optional<std::string>& stored_id) {
  if (stored_id && !stored_id->empty()) {
    auto by_id = kpx.FindIdpByID(ctx, domain_name, *stored_id);
    if (by_id.ok() && by_id->name == name) return std::optional(*by_id);
    if (!by_id.ok() && !core::Is(by_id.error(), idpmanager::kIdpNotFound)) return by_id.error();
  }
  auto by_name = kpx.FindIdp(ctx, domain_name, name);
  if (by_name.ok()) return std::optional(*by_name);
  if (core::Is(by_name.error(), idpmanager::kIdpNotFound)) {
    return std::optional<idpmanager::IdpDetails>();
  }
  return by_name.error();
}

core::Result<std::string> resolveOrCreateGlobalIdp(const core::Context& ctx,
                                                   const reconcile::KPXCluster& kpx,
                                                   const idpClient& c, const std::string& name,
                                                   const std::string& issuer,
                                                   const std::optional<std::string>& stored_id,
                                                   bool& created) {
  auto found = findRegistrationIdp(ctx, kpx, c.domain_name, name, stored_id);
  if (!found.ok()) return core::Wrap(found.error(), "failed to find registration idp");
  if (*found) {
    const std::string& id = (*found)->id;
    if (core::Error err =
            kpx.UpdateIdpClient(ctx, c.domain_name, id, c.client_id, c.client_secret)) {
      return core::Wrap(err, "failed to refresh idp credentials");
    }
    if (core::Error err = kpx.AddOwnerRule(ctx, c.domain_name, id, c.owner)) {
      return core::Wrap(err, "failed to add tenant to existing idp");
    }
    return id;
  }
  auto made = kpx.CreateIdp(ctx, CreationRecord(c, name, issuer));
  if (!made.ok()) return core::Wrap(made.error(), "failed to create idp");
  created = true;
  return *made;
}

core::Result<std::string> resolveOrCreateDCIdp(const core::Context& ctx,
                                               const reconcile::KPXCluster& kpx, const idpClient& c,
                                               const std::string& datacenter_url, bool& created) {
  auto found = kpx.FindIdpByIssuer(ctx, c.domain_name, datacenter_url);
  if (found.ok()) {
    // Its client credentials are left as they are.
    if (core::Error err = kpx.AddOwnerRule(ctx, c.domain_name, found->id, c.owner)) {
      return core::Wrap(err, "failed to add tenant to existing datacenter idp");
    }
    return found->id;
  }
  if (!core::Is(found.error(), idpmanager::kIdpNotFound)) {
    return core::Wrap(found.error(), "failed to find existing datacenter idp by issuer");
  }
  auto made = kpx.CreateIdp(ctx, CreationRecord(c, kDCIdpName, datacenter_url));
  if (!made.ok()) return core::Wrap(made.error(), "failed to create datacenter idp");
  created = true;
  return *made;
}

// Tells ZVMS the admin console of the panel's host; a failure is only logged.
void updateAdminConsoleURL(const core::Context& ctx, const client::ZarnVeltService& zv,
                           const uuidx::UUID& infra_id, const std::string& url) {
  const logcore::Logger log = logcore::FromContext(ctx);
  auto console = zvadmin::BuildAdminConsoleURL(url);
  if (!console.ok()) {
    log.Warn("failed to derive admin console URL from SSP URL", {logcore::Err(console.error())});
    return;
  }
  client::ClusterSpec body;
  body.admin_management_panel_url = *console;
  if (core::Error err = zv.UpdateCluster(ctx, infra_id, body)) {
    log.Warn("failed to update admin console URL", {logcore::Err(err)});
  }
}

// The row as it is now: the setup goes on only while the registration may still be set up.
// Checked before each change at the cloud or the panel: a deletion begun meanwhile (the row
// unregistered) or finished (the row gone) ends the setup before it changes more.
core::Error checkStillSettable(const core::Context& ctx, const Domain& domain,
                               const uuidx::UUID& id) {
  auto reg = domain.registrations->Get(ctx, id);
  if (!reg.ok()) return reg.error();
  return CheckSetupStatus(*reg);
}

// The providers this run created at the panel (not those it found): the deletion of the
// registration does not know of them.
struct madeIdps {
  std::shared_ptr<const reconcile::KPXCluster> kpx;
  std::string domain_name;
  std::vector<std::string> ids;
};

// Removes what the run made, on the cleanup context (the request may have ended): the
// registration is being deleted, and nothing else would. A provider the panel no longer has
// is gone already; one that cannot be removed stays and is logged with its id.
void removeMade(const core::Context& ctx, const uuidx::UUID& id, const madeIdps& made) {
  const core::Context cctx = cleanupctx::Get(ctx);
  const logcore::Logger log = logcore::FromContext(ctx);
  for (const std::string& idp : made.ids) {
    core::Error err = made.kpx->DeleteIdp(cctx, made.domain_name, idp);
    if (err && !httperr::IsNotFound(err)) {
      log.Warn(
          "failed to remove an identity provider that the single sign-on setup made for a "
          "registration being deleted; it stays at the panel",
          {logcore::Str("registration_id", id.String()), logcore::Str("idp_id", idp),
           logcore::Err(err)});
      continue;
    }
    log.Info(
        "removed an identity provider that the single sign-on setup made for a "
        "registration being deleted",
        {logcore::Str("registration_id", id.String()), logcore::Str("idp_id", idp)});
  }
}

// Steps 2 to 19 of the setup, under the setup lock. What is created at the panel is added to
// `made`.
core::Error setUpSteps(const core::Context& ctx, const Domain& domain,
                       const reconcile::Factories& factories, const uuidx::UUID& id,
                       const std::string& url, madeIdps& made) {
  auto reg = domain.registrations->Get(ctx, id);
  if (!reg.ok()) return reg.error();
  if (core::Error err = CheckSetupStatus(*reg)) return err;
  if (!reg->rmx_registration_uuid) {
    return core::New(fmt::format("registration {} has no infrastructure uuid yet", id.String()));
  }
  if (!reg->partner_id || reg->partner_id->empty()) {
    return core::New(fmt::format("registration {} has no partner id", id.String()));
  }
  std::optional<uuidx::UUID> partner = uuidx::UUID::Parse(*reg->partner_id);
  if (!partner) {
    return core::WithCause("failed to parse partner id as uuid",
                           core::New(fmt::format("invalid UUID {:?}", *reg->partner_id)));
  }

  database::ZarnVeltConfiguration cfg;
  core::Error err =
      domain.db->WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) -> core::Error {
        auto got = domain.config_store->Get(ctx, ex);
        if (!got.ok()) return got.error();
        cfg = std::move(*got);
        return {};
      });
  if (err) return core::Wrap(err, "failed to get zarn velt configuration");

  auto zv = factories.zarnvelt_service(*reg);
  if (!zv.ok()) return core::Wrap(zv.error(), "failed to create zarnvelt service");
  const uuidx::UUID& infra_id = *reg->rmx_registration_uuid;
  client::UpdateClusterIDPArgs args;
  args.self_service_portal_url = url;
  auto oidc = (*zv)->UpdateClusterIDP(ctx, infra_id, args);
  if (!oidc.ok()) return core::Wrap(oidc.error(), "failed to update cluster idp");
  if (oidc->issuer_url.empty()) {
    return core::New(fmt::format("registration {} has an empty IdP issuer URL", id.String()));
  }
  // ZVMS may have issued a new client: it is the one that holds from now on, whatever fails
  // below, so it is stored before any panel work (unless the row is being deleted meanwhile:
  // then the write is refused and the setup ends here).
  if (core::Error err = domain.registrations->UpdateOIDCClientCredentials(ctx, id, oidc->client_id,
                                                                          oidc->client_secret)) {
    return core::Wrap(err, "failed to persist oidc client");
  }

  auto kpx = factories.kpx_cluster(ctx);
  if (!kpx.ok()) return core::Wrap(kpx.error(), "failed to create kpx cluster client");
  made.kpx = *kpx;
  made.domain_name = cfg.domain_name;
  const idpClient c{cfg.domain_name, oidc->client_id, oidc->client_secret, *partner};
  if (core::Error err = checkStillSettable(ctx, domain, id)) return err;
  bool created = false;
  auto global = resolveOrCreateGlobalIdp(ctx, **kpx, c, GlobalIdpName(reg->datacenter_url),
                                         oidc->issuer_url, reg->idp_id, created);
  if (created) made.ids.push_back(*global);
  if (!global.ok()) return global.error();
  if (core::Error err = checkStillSettable(ctx, domain, id)) return err;
  created = false;
  auto dc = resolveOrCreateDCIdp(ctx, **kpx, c, reg->datacenter_url, created);
  if (created) made.ids.push_back(*dc);
  if (!dc.ok()) return dc.error();

  args.formatted_sso_url = fmt::format("{}/login/{}/{}", url, cfg.domain_name, *global);
  if (core::Error err = checkStillSettable(ctx, domain, id)) return err;
  auto sent = (*zv)->UpdateClusterIDP(ctx, infra_id, args);
  if (!sent.ok()) return core::Wrap(sent.error(), "failed to update self-service panel URL");

  if (core::Error err = checkStillSettable(ctx, domain, id)) return err;
  updateAdminConsoleURL(ctx, **zv, infra_id, url);

  // Both writes leave a row being deleted as it is.
  if (core::Error err = domain.registrations->UpdateOIDCClient(
          ctx, id, *global, *dc, url, oidc->client_id, oidc->client_secret)) {
    return core::Wrap(err, "failed to persist oidc");
  }
  // Only a row still registered (with or without SSO) becomes registered: one whose deletion
  // began meanwhile stays unregistered.
  if (core::Error err = domain.registrations->UpdateStatusFrom(
          ctx, id, logic::RegistrationStatus::kRegistered,
          {logic::RegistrationStatus::kRegistered, logic::RegistrationStatus::kRegisteredNoSSO})) {
    return core::Wrap(err, "failed to update registration status");
  }
  return {};
}

// The setup, and the undo of what it made at the panel when it finds the registration being
// deleted or gone: a setup that met a deletion answers the deletion's refusal, as one that
// found the row unregistered from the start.
core::Error setUp(const core::Context& ctx, const Domain& domain,
                  const reconcile::Factories& factories, const uuidx::UUID& id,
                  const std::string& url) {
  madeIdps made;
  core::Error err = setUpSteps(ctx, domain, factories, id, url, made);
  if (!err) return {};
  auto deleting = [](const core::Error& e) {
    return core::Is(e, logic::kRegistrationBeingDeleted);
  };
  auto gone = [](const core::Error& e) {
    return core::Is(e, logic::kRegistrationNotFound) ||
           core::Is(e, database::kRegistrationNotFound);
  };
  if (!made.ids.empty()) {
    // A setup that failed for another cause (the cloud or the panel refusing) after it created
    // providers looks once more: a deletion may have begun meanwhile all the same.
    core::Error now =
        deleting(err) || gone(err) ? err : checkStillSettable(cleanupctx::Get(ctx), domain, id);
    if (deleting(now) || gone(now)) removeMade(ctx, id, made);
  }
  if (deleting(err)) return logic::BeingDeleted(id);
  if (gone(err)) return logic::kRegistrationNotFound;
  return err;
}

}  // namespace

core::Error CheckSetupStatus(const logic::Registration& reg) {
  if (reg.status == logic::RegistrationStatus::kRegistered ||
      reg.status == logic::RegistrationStatus::kRegisteredNoSSO) {
    return {};
  }
  if (reg.status == logic::RegistrationStatus::kUnregistered) return logic::BeingDeleted(reg.uuid);
  return core::New(
      fmt::format("registration {} has invalid status {}, expected registered or registered_no_sso",
                  reg.uuid.String(), reg.status.str()));
}

std::string GlobalIdpName(const std::string& datacenter_url) {
  return "Korvane Global IdP - " + datacenter_url;
}

core::Error UpdateSelfServicePanelURL(const core::Context& ctx, const Domain& domain,
                                      const reconcile::Factories& factories,
                                      const Bootstrap& bootstrap, const uuidx::UUID& id,
                                      const std::string& url) {
  // The URL reaches the cloud and the login addresses: it is checked before anything is done.
  auto panel = NormalizeSelfServicePanelURL(url);
  if (!panel.ok()) return panel.error();
  if (core::Error err = bootstrap(ctx)) {
    return core::Wrap(err, "failed to ensure zarn velt domain with projects");
  }
  {
    auto held = SetupLocks().Lock(ctx, kSetupLockKey);
    if (!held.ok()) {
      return core::Wrap(held.error(), "failed to wait for another single sign-on setup");
    }
    if (core::Error err = setUp(ctx, domain, factories, id, *panel)) return err;
  }
  if (core::Error err = domain.event_bus->Publish(ctx, events::EventRegistrationChanged())) {
    return core::Wrap(err, "failed to publish cluster registration event");
  }
  return {};
}

}  // namespace controller
