// The quota update, and its two steps that the provisioning shares: the quotas of the four
// services and internet access.
#include "connector/internal/provisioning/coordinator_impl.h"
#include "connector/internal/provisioning/kpx/groups.h"
#include "connector/internal/provisioning/kpx/internet.h"
#include "connector/internal/provisioning/webcpx/object_storage.h"
#include "pkg/errorx/errorx.h"
#include "pkg/logcore/context.h"

namespace provisioning {
namespace {

// The compute quotas never fall below what the project uses, unless unlimited is asked for.
int64_t effectiveQuota(int64_t requested, int64_t used) {
  // A negative request passes through as unlimited. Otherwise the larger value wins: a request of
  // 8 vCPUs with 12 in use gives 12, and a request of 16 with 12 in use gives 16.
  return requested < 0 ? requested : std::max(requested, used);
}

}  // namespace

// Reads the tenant row in its own transaction, then applies the quotas and the image_upload role
// inside the tenant's project scope, then aligns partner admin groups, and finally enables
// internet access from the VA project scope. Each stage returns on the first error, and changes
// already made by earlier stages stay in place.
core::Error quotasCoordinator::UpdateTenantQuotas(const core::Context& ctx,
                                                  const uuidx::UUID& tenant,
                                                  const UpdateQuotasArgs& args) {
  if (core::Error err = args.quotas.Validate()) return err;
  database::Database& db = c_.db();
  database::Tenant row;
  core::Error err = db.WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    auto got = db.Tenants().Get(ctx, ex, tenant);
    if (!got.ok()) return got.error();
    row = std::move(*got);
    return core::Error();
  });
  if (err) return core::Wrap(err, "failed to get tenant from the database");
  // The later steps rely on this check: applyImageUpload and applyPartnerImageUpload dereference
  // kpx_project_id without testing it again, so the same row must be passed on.
  if (!row.kpx_project_id) return errorx::Errorf("tenant {} has no KPX project", tenant.String());
  const std::string project_id = *row.kpx_project_id;

  sdi::Scope project;
  project.project_id = project_id;
  err = openstack::WithScoped(
      ctx, c_.hub(), project,
      [&](const core::Context& ctx, const std::shared_ptr<openstack::Hub>& scoped) {
        // The role change runs only if every quota step succeeded, and in the same project-scoped
        // hub.
        if (core::Error e = update(ctx, *scoped, project_id, args.quotas)) return e;
        return applyImageUpload(ctx, *scoped, row, args.image_upload);
      });
  if (err) return err;
  // This step runs outside the project scope and uses c_.hub() directly, because the partner
  // groups are looked up by domain.
  if ((err = applyPartnerImageUpload(ctx, row, args.image_upload))) return err;

  sdi::Scope va_project;
  va_project.project_id = c_.info().va_project_id;
  // The internet network is attached from the VA project's scope, not from the tenant's scope;
  // project_id still names the tenant project being attached.
  return openstack::WithScoped(
      ctx, c_.hub(), va_project,
      [&](const core::Context& ctx, const std::shared_ptr<openstack::Hub>& scoped) {
        return updateInternetAccess(ctx, *scoped, project_id, args.internet_access);
      });
}

// Applies the quotas in a fixed order: compute, hot storage, object storage, then network. A
// failure stops the remaining steps, and the earlier ones stay applied. When known_policy is
// empty, the storage policy is resolved on every call.
core::Error quotasCoordinator::update(const core::Context& ctx, const openstack::Hub& hub,
                                      const std::string& project_id, const kpx::Quotas& quotas,
                                      const std::optional<kpx::StoragePolicyRef>& known_policy) {
  const logcore::Logger log = logcore::FromContext(ctx);
  auto usage = kpx::GetComputeQuotaUsage(ctx, hub, project_id);
  if (!usage.ok()) return core::Wrap(usage.error(), "failed to get Nova compute quota usage");
  // The usage is read before the update, so each quota is clamped against the usage at that
  // moment.
  const auto [cores_used, ram_used] = *usage;
  const int64_t cores = effectiveQuota(quotas.vcpu_count, cores_used);
  const int64_t ram = effectiveQuota(quotas.memory_mb, ram_used);
  log.Info("updating compute quotas", {{"requested-vcpu", quotas.vcpu_count},
                                       {"effective-vcpu", cores},
                                       {"nova-vcpu-usage", cores_used},
                                       {"requested-memory-mb", quotas.memory_mb},
                                       {"effective-memory-mb", ram},
                                       {"nova-ram-usage-mb", ram_used}});
  // Sends the clamped values, not the requested ones. The log above records both so a maintainer
  // can see any difference.
  if (core::Error err = kpx::UpdateComputeQuotas(ctx, hub, project_id, cores, ram)) return err;

  kpx::StoragePolicyRef policy;
  if (known_policy) {
    policy = *known_policy;
  } else {
    auto resolved = c_.resolveStoragePolicy(ctx);
    if (!resolved.ok()) return core::Wrap(resolved.error(), "failed to resolve storage policy");
    policy = *resolved;
  }
  log.Info("configuring hot storage quotas",
           {{"hot-storage-gb", quotas.hot_storage_gb}, {"storage-policy", policy.id}});
  if (core::Error err =
          kpx::ConfigureStorageQuotas(ctx, hub, project_id, policy.id, quotas.hot_storage_gb)) {
    return err;
  }
  log.Info("configuring object storage quotas", {{"storage-gb", quotas.storage_gb}});
  // Object storage goes through the webcp client under the coordinator's domain instead of through
  // the OpenStack hub.
  if (core::Error err = webcpx::ConfigureObjectStorage(ctx, c_.webcp(), c_.info().domain_id,
                                                       project_id, quotas.storage_gb)) {
    return err;
  }
  log.Info("updating network quotas", {{"floating-ip-count", quotas.floating_ip_count},
                                       {"vpn-connection-count", quotas.vpn_connection_count}});
  return kpx::UpdateNetworkQuotas(ctx, hub, project_id, quotas.floating_ip_count,
                                  quotas.vpn_connection_count);
}

core::Error quotasCoordinator::updateInternetAccess(const core::Context& ctx,
                                                    const openstack::Hub& hub,
                                                    const std::string& project_id, bool enable) {
  // Access once given stays: the request cannot tell "off" from "not asked".
  if (!enable) return {};
  // Enabling goes through AttachInternetNetwork with every network from c_.internetNetworks().
  // Disabling never reaches this point, so no detach exists here.
  logcore::FromContext(ctx).Info("enabling internet access");
  return core::Wrap(kpx::AttachInternetNetwork(ctx, hub, project_id, c_.internetNetworks()),
                    "failed to enable internet access");
}

core::Error quotasCoordinator::applyImageUpload(const core::Context& ctx, const openstack::Hub& hub,
                                                const database::Tenant& row,
                                                std::optional<bool> image_upload) {
  // An empty optional leaves the role as it is. Only an explicit true grants the role and an
  // explicit false revokes it.
  if (!image_upload) return {};
  const logcore::Logger log = logcore::FromContext(ctx);
  const std::string tenant = row.uuid.String();
  // A tenant without an admin group is skipped with a warning rather than an error, so the quota
  // update that already ran still succeeds.
  if (row.group_id.empty()) {
    log.Warn("tenant has no admin group; skipping image_upload role update",
             {{"tenant_uuid", tenant}});
    return {};
  }
  const std::string& project_id = *row.kpx_project_id;
  if (*image_upload) {
    log.Info("granting image_upload role on tenant admin group", {{"tenant_uuid", tenant}});
    return kpx::EnsureImageUploadOnAdminGroup(ctx, hub, project_id, row.group_id);
  }
  log.Info("revoking image_upload role on tenant admin group", {{"tenant_uuid", tenant}});
  return kpx::RevokeImageUploadOnAdminGroup(ctx, hub, project_id, row.group_id);
}

core::Error quotasCoordinator::applyPartnerImageUpload(const core::Context& ctx,
                                                       const database::Tenant& row,
                                                       std::optional<bool> image_upload) {
  // Returns early when nothing was asked or when the tenant has no access grants, so no group
  // lookups are made.
  if (!image_upload || row.access_grant_uuids.values.empty()) return {};
  const openstack::Hub& hub = c_.hub();
  const std::string& project_id = *row.kpx_project_id;
  for (const std::string& partner : row.access_grant_uuids.values) {
    const auto [admin_group, reader_group] =
        kpx::LookupPartnerGroupIDs(ctx, hub, c_.info().domain_id, partner);
    (void)reader_group;  // partner readers never get the role
    // Partners with no admin group are skipped silently.
    if (admin_group.empty()) continue;
    core::Error err = *image_upload
                          ? kpx::EnsureImageUploadOnAdminGroup(ctx, hub, project_id, admin_group)
                          : kpx::RevokeImageUploadOnAdminGroup(ctx, hub, project_id, admin_group);
    // The first failure stops the loop. Partners handled before it keep their new role state, and
    // the error names the partner that failed.
    if (err)
      return errorx::WithMessagef(err, "failed to align image_upload for partner {}", partner);
  }
  return {};
}

}  // namespace provisioning
