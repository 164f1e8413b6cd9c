/*
 * Grants or revokes the image_upload role on each live tenant's admin group, according to the
 * pricing mode the account server reports. Run starts a registration pass and then walks every
 * registration inside one domain scope. For each one it lists live tenants, skips those lacking a
 * project id or admin group, builds an account server client and reconciles each remaining tenant.
 * Per-tenant problems go into skipped or failures and the walk goes on. Only a tenant listing
 * error ends the scope.
 */
#include "connector/internal/reconcile/image_upload.h"

#include <utility>

#include "connector/internal/provisioning/kpx/groups.h"
#include "connector/internal/reconcile/domain_scope.h"
#include "connector/internal/reconcile/live_tenants.h"
#include "connector/internal/reconcile/load_configuration.h"
#include "connector/internal/reconcile/record.h"
#include "connector/internal/reconcile/tenant_lock.h"
#include "pkg/errorx/errorx.h"
#include "pkg/logcore/context.h"

namespace reconcile {
namespace {

constexpr char kNoProjectIDReason[] =
    "tenant has no kpx project id; image_upload role cannot be applied yet";
constexpr char kNoAdminGroupReason[] =
    "tenant has no admin group_id; heals once tenant-group-backfill runs";

// The reason a live tenant cannot be handled; empty when it can.
std::string unhandledReason(const database::Tenant& t) {
  // The project id is checked first, so a tenant missing both gets the project id reason.
  if (Text(t.kpx_project_id).empty()) return kNoProjectIDReason;
  if (t.group_id.empty()) return kNoAdminGroupReason;
  return "";
}

class imageUploadReconciler final : public Reconciler {
 public:
  imageUploadReconciler(Deps deps, AccountServerFactory account_server)
      : deps_(std::move(deps)), account_server_(std::move(account_server)) {}

  std::string Description() const override {
    return "Grants or revokes image_upload of every tenant's admin group by its pricing mode";
  }
  std::string Name() const override { return "image-upload"; }

  Outcome Run(const core::Context& ctx) const override {
    auto pass =
        StartRegistrationPass(ctx, deps_, "Reconciling image_upload role by tenant pricing mode");
    // A failed pass returns no result at all, only the error.
    if (!pass.ok()) return {nullptr, pass.error()};
    const database::ZarnVeltConfiguration* cfg = &pass->cfg;
    const std::vector<logic::Registration>* regs = &pass->regs;
    const logcore::Logger log = logcore::FromContext(ctx);
    ImageUploadResult result;
    // With no registrations the result is empty and the domain scope is never entered.
    if (regs->empty()) return {MakeResult(std::move(result)), {}};
    core::Error err = WithDomainScope(
        ctx, deps_, cfg->domain_id,
        [&](const core::Context& ctx, const std::shared_ptr<openstack::Hub>& hub) {
          for (const logic::Registration& reg : *regs) {
            // A listing failure returns from the scope, so later registrations are not visited and
            // the partial result goes back together with the error.
            auto tenants = collectActiveTenants(ctx, reg.id, result);
            if (!tenants.ok()) {
              return errorx::WithMessagef(tenants.error(),
                                          "failed to list tenants for registration {}", reg.id);
            }
            // No client is built for a registration with nothing to handle.
            if (tenants->empty()) continue;
            // A null factory is treated like a failed build: every handled tenant of that
            // registration is recorded as a failure carrying the same message.
            auto api = account_server_
                           ? account_server_(reg)
                           : core::Result<accountsrv::API>(core::New("no account server client"));
            if (!api.ok()) {
              for (const auto& t : *tenants) {
                result.failures.push_back(
                    {t.uuid.String(), "build account server client: " + api.error().text()});
              }
              log.Warn("Failed to build account server client for registration",
                       {logcore::Str("registration_uuid", reg.uuid.String()),
                        logcore::NamedErr("error", api.error())});
              continue;
            }
            reconcileTenants(ctx, *hub, *api, *tenants, result);
          }
          return core::Error();
        });
    return {MakeResult(std::move(result)), err};
  }

 private:
  core::Result<std::vector<database::Tenant>> collectActiveTenants(
      const core::Context& ctx, int64_t registration_id, ImageUploadResult& result) const {
    auto rows = ListTenants(ctx, deps_, registration_id);
    if (!rows.ok()) return rows.error();
    std::vector<database::Tenant> handled;
    for (auto& t : *rows) {
      // Tenants that are not live are dropped silently; they are counted neither as skipped nor as
      // failed.
      if (!IsLive(t)) continue;
      if (std::string why = unhandledReason(t); !why.empty()) {
        result.skipped.push_back({t.uuid.String(), why});
        continue;
      }
      handled.push_back(std::move(t));
    }
    return handled;
  }

  void reconcileTenants(const core::Context& ctx, const openstack::Hub& hub,
                        const accountsrv::API& api, const std::vector<database::Tenant>& tenants,
                        ImageUploadResult& result) const {
    const logcore::Logger log = logcore::FromContext(ctx);
    for (const database::Tenant& listed : tenants) {
      const std::string uuid = listed.uuid.String();
      TakenTenant taken = TakeTenant(ctx, deps_, listed.uuid);
      // Work goes on only when RecordUnlessTaken returns true for the take; otherwise the loop
      // moves to the next tenant.
      if (!RecordUnlessTaken(taken, uuid, result)) continue;
      const database::Tenant& t = taken.row;
      // The taken row is checked again, since it can differ from the row read while listing.
      if (std::string why = unhandledReason(t); !why.empty()) {
        result.skipped.push_back({uuid, why});
        continue;
      }
      auto mode = fetchPricingMode(ctx, api, uuid);
      if (!mode.ok()) {
        result.failures.push_back({uuid, "fetch pricing mode: " + mode.error().text()});
        log.Warn("Failed to fetch pricing mode for tenant",
                 {logcore::Str("tenant_uuid", uuid), logcore::NamedErr("error", mode.error())});
        continue;
      }
      // An empty mode leaves the role as it is and counts as skipped, not failed.
      if (mode->empty()) {
        result.skipped.push_back({uuid, kNoPricingModeReason});
        log.Warn("Tenant has no pricing mode; image_upload role left unchanged",
                 {logcore::Str("tenant_uuid", uuid)});
        continue;
      }
      // Only "production" grants. Any other non-empty mode, such as "trial", revokes.
      const bool grant = *mode == "production";
      if (core::Error err = applyImageUpload(ctx, hub, t, grant)) {
        result.failures.push_back({uuid, err.text()});
        log.Warn("Failed to apply image_upload role on tenant admin group",
                 {logcore::Str("tenant_uuid", uuid), logcore::Str("pricing_mode", *mode),
                  logcore::NamedErr("error", err)});
        continue;
      }
      // The count follows the wanted direction even when the role was already set and nothing was
      // written.
      ++(grant ? result.granted : result.revoked);
    }
  }

  core::Result<std::string> fetchPricingMode(const core::Context& ctx, const accountsrv::API& api,
                                             const std::string& tenant_uuid) const {
    auto tenant = api.Tenants().Tenant(tenant_uuid).Get(ctx, false);
    if (!tenant.ok()) return tenant.error();
    return tenant->data.pricing_mode;
  }

  // Checked first, so a role already as wanted costs no write.
  core::Error applyImageUpload(const core::Context& ctx, const openstack::Hub& hub,
                               const database::Tenant& t, bool grant) const {
    const std::string project = Text(t.kpx_project_id);
    auto has = kpx::HasImageUploadOnAdminGroup(ctx, hub, project, t.group_id);
    if (!has.ok()) return has.error();
    // For example, with grant true and the role already present, it returns success without any
    // write.
    if (*has == grant) return {};
    return grant ? kpx::EnsureImageUploadOnAdminGroup(ctx, hub, project, t.group_id)
                 : kpx::RevokeImageUploadOnAdminGroup(ctx, hub, project, t.group_id);
  }

  Deps deps_;
  AccountServerFactory account_server_;
};

}  // namespace

// account_server may be empty; Run then records every handled tenant as a failure instead of
// stopping.
std::shared_ptr<const Reconciler> NewImageUpload(Deps deps, AccountServerFactory account_server) {
  return std::make_shared<imageUploadReconciler>(std::move(deps), std::move(account_server));
}

}  // namespace reconcile
