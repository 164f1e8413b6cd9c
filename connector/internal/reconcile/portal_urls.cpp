/*
 * Two reconcilers push each registration's cluster URLs to ZVMS, using a client that the injected
 * factory makes for each registration. Both start the same way: startPortalURLPass loads the
 * configuration and lists the registrations, and an error there ends the run with no result. After
 * that, each registration is skipped, fails, or is pushed. portalURLClient and recordPortalURLPush
 * share the bookkeeping and write into the one result that Run returns, so trouble with a single
 * registration shows up only as a failure in that result, never as the run's error.
 */
#include "connector/internal/reconcile/portal_urls.h"

#include <string>
#include <utility>

#include "connector/internal/reconcile/global_idp.h"
#include "connector/internal/reconcile/live_tenants.h"
#include "connector/internal/reconcile/load_configuration.h"
#include "connector/internal/reconcile/record.h"
#include "connector/internal/zvadmin/admin_console_url.h"
#include "connector/internal/zvadmin/admin_panel_url.h"
#include "pkg/logcore/context.h"

namespace reconcile {
namespace {

// The configuration and every registration; logs `message` with the domain's name.
struct portalURLPass {
  database::ZarnVeltConfiguration cfg;
  std::vector<logic::Registration> regs;
};

// The pass fails before any registration is looked at if the configuration cannot be loaded or the
// registrations cannot be listed. The log line comes after the configuration has loaded because it
// carries the domain name.
core::Result<portalURLPass> startPortalURLPass(const core::Context& ctx, const Deps& deps,
                                               const char* message) {
  auto cfg = LoadConfiguration(ctx, deps);
  if (!cfg.ok()) return cfg.error();
  logcore::FromContext(ctx).Info(message, {logcore::Str("domain_name", cfg->domain_name)});
  auto regs = deps.registrations->List(ctx);
  if (!regs.ok()) return core::Wrap(regs.error(), "failed to list registrations");
  return portalURLPass{std::move(*cfg), std::move(*regs)};
}

// The registration's ZVMS client; a failure is recorded and logged.
client::ZarnVeltServicePtr portalURLClient(const core::Context& ctx,
                                           const ZarnVeltServiceFactory& factory,
                                           const logic::Registration& reg,
                                           PortalURLResult& result) {
  // An empty factory becomes an ordinary error, so it is recorded once per registration like any
  // other client failure instead of ending the pass.
  auto zv = factory ? factory(reg)
                    : core::Result<client::ZarnVeltServicePtr>(core::New("no ZVMS client factory"));
  if (zv.ok()) return *zv;
  result.failures.push_back({reg.uuid.String(), zv.error().text()});
  logcore::FromContext(ctx).Warn("Failed to create zarnvelt service for registration",
                                 {logcore::Str("registration_uuid", reg.uuid.String()),
                                  logcore::NamedErr("error", zv.error())});
  // A null pointer tells the caller to move on, since the failure is already in the result.
  return nullptr;
}

void recordPortalURLPush(const core::Context& ctx, const logic::Registration& reg,
                         const core::Error& err, const char* message, PortalURLResult& result) {
  // A null error counts the registration as reconciled. Any other error goes into failures, and
  // that is what makes PortalURLResult::Incomplete true.
  if (!err) {
    ++result.reconciled;
    return;
  }
  result.failures.push_back({reg.uuid.String(), err.text()});
  logcore::FromContext(ctx).Warn(message, {logcore::Str("registration_uuid", reg.uuid.String()),
                                           logcore::NamedErr("error", err)});
}

class selfServicePortalURLReconciler final : public Reconciler {
 public:
  selfServicePortalURLReconciler(Deps deps, ZarnVeltServiceFactory zarnvelt_service)
      : deps_(std::move(deps)), zarnvelt_service_(std::move(zarnvelt_service)) {}

  std::string Description() const override {
    return "Sends ZVMS the self-service portal URL and single sign-on login URL of every "
           "registration";
  }
  std::string Name() const override { return "self-service-portal-url"; }

  Outcome Run(const core::Context& ctx) const override {
    auto pass = startPortalURLPass(
        ctx, deps_, "Reconciling self-service portal URL on Zarn Velt registrations");
    if (!pass.ok()) return {nullptr, pass.error()};
    SelfServicePortalURLResult result;
    for (const logic::Registration& reg : pass->regs) {
      // The checks run in this order, and only the first reason that applies is recorded. A
      // registration that passes all four has the infra UUID, identity provider ID and portal URL
      // that the dereferences below rely on.
      const char* why = IsBeingDeleted(reg)                        ? kBeingDeletedReason
                        : !reg.rmx_registration_uuid               ? kNoInfraUUIDReason
                        : Text(reg.idp_id).empty()                 ? kNoIdpIDReason
                        : Text(reg.self_service_panel_url).empty() ? kNoSelfServiceURLReason
                                                                   : nullptr;
      if (why != nullptr) {
        result.skipped.push_back({reg.uuid.String(), why});
        continue;
      }
      client::ZarnVeltServicePtr zv = portalURLClient(ctx, zarnvelt_service_, reg, result);
      if (!zv) continue;
      client::UpdateClusterIDPArgs args{
          *reg.self_service_panel_url,
          SSOLoginURL(*reg.self_service_panel_url, pass->cfg.domain_name, *reg.idp_id)};
      recordPortalURLPush(ctx, reg,
                          zv->UpdateClusterIDP(ctx, *reg.rmx_registration_uuid, args).error(),
                          "Failed to update self-service portal URL on ZVMS", result);
    }
    return {MakeResult(std::move(result)), {}};
  }

 private:
  Deps deps_;
  // This may be empty; portalURLClient turns that into a failure for each registration.
  ZarnVeltServiceFactory zarnvelt_service_;
};

class adminPanelURLReconciler final : public Reconciler {
 public:
  adminPanelURLReconciler(Deps deps, ZarnVeltServiceFactory zarnvelt_service)
      : deps_(std::move(deps)), zarnvelt_service_(std::move(zarnvelt_service)) {}

  std::string Description() const override {
    return "Sends ZVMS the administration panel URL of every registration";
  }
  std::string Name() const override { return "admin-panel-url"; }

  Outcome Run(const core::Context& ctx) const override {
    auto pass =
        startPortalURLPass(ctx, deps_, "Reconciling admin panel URL on Zarn Velt registrations");
    if (!pass.ok()) return {nullptr, pass.error()};
    // This is fetched once per pass before the loop, whether or not any registration lacks a
    // portal URL.
    const sdi::IdentityService identity = deps_.zv_hub->Openstack()->Keystone();
    AdminPanelURLResult result;
    for (const logic::Registration& reg : pass->regs) {
      // Unlike the self-service pass, this pass needs neither an identity provider nor a portal
      // URL. The portal URL only decides where the address comes from.
      if (IsBeingDeleted(reg)) {
        result.skipped.push_back({reg.uuid.String(), kBeingDeletedReason});
        continue;
      }
      if (!reg.rmx_registration_uuid) {
        result.skipped.push_back({reg.uuid.String(), kNoInfraUUIDReason});
        continue;
      }
      // No fallback from one source to the other: a portal URL that gives no address is a
      // failure to look at, not a reason to send another address.
      auto url = Text(reg.self_service_panel_url).empty()
                     ? zvadmin::ResolveAdminPanelURL(ctx, identity)
                     : zvadmin::BuildAdminConsoleURL(*reg.self_service_panel_url);
      // A URL that cannot be built is recorded before any client is made. For example, a portal
      // URL of /relative has no host and fails here.
      if (!url.ok()) {
        result.failures.push_back({reg.uuid.String(), url.error().text()});
        logcore::FromContext(ctx).Warn("Failed to resolve admin panel URL for registration",
                                       {logcore::Str("registration_uuid", reg.uuid.String()),
                                        logcore::NamedErr("error", url.error())});
        continue;
      }
      client::ZarnVeltServicePtr zv = portalURLClient(ctx, zarnvelt_service_, reg, result);
      if (!zv) continue;
      client::ClusterSpec body;
      body.admin_management_panel_url = *url;
      recordPortalURLPush(ctx, reg, zv->UpdateCluster(ctx, *reg.rmx_registration_uuid, body),
                          "Failed to update admin panel URL on ZVMS", result);
    }
    return {MakeResult(std::move(result)), {}};
  }

 private:
  Deps deps_;
  ZarnVeltServiceFactory zarnvelt_service_;
};

}  // namespace

// Each factory moves its arguments into a new reconciler. The pointer is const and Run is const,
// so nothing is kept between runs.
std::shared_ptr<const Reconciler> NewSelfServicePortalURL(Deps deps,
                                                          ZarnVeltServiceFactory zarnvelt_service) {
  return std::make_shared<selfServicePortalURLReconciler>(std::move(deps),
                                                          std::move(zarnvelt_service));
}

std::shared_ptr<const Reconciler> NewAdminPanelURL(Deps deps,
                                                   ZarnVeltServiceFactory zarnvelt_service) {
  return std::make_shared<adminPanelURLReconciler>(std::move(deps), std::move(zarnvelt_service));
}

}  // namespace reconcile
