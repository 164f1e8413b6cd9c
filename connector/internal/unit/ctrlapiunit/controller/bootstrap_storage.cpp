/*
 * Prepares the cluster's panel for the connector: it picks or creates the default storage policy
 * by name, writes storage-policy limits into the domain's and the VA project's quotas, and turns
 * S3 on for the domain when a cluster runs it. ensureZarnVeltDefaultStoragePolicy returns a choice
 * whose flag tells whether the panel was asked. ensureStoragePolicies then resolves that policy by
 * id or name and derives one limit map, which it uses for both quotas. The domain quota is read
 * and posted only when it differs, while the project quota is posted on every call. Lookups come
 * before creation, so a repeat finds what an earlier call made.
 */
#include "connector/internal/unit/ctrlapiunit/controller/bootstrap_storage.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <vector>

#include "connector/internal/provisioning/kpx/quotas.h"
#include "pkg/http/httpc/send_once.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"

namespace controller {

namespace {

// The panel's redundancy types for the configured ones.
std::string panelRedundancyType(const std::string& configured) {
  // Every value other than "replication", including unknown ones, maps to raid6; the default
  // "erasure_coding" does too.
  return configured == "replication" ? "raid1" : "raid6";
}

webcp::StoragePolicyArgs newStoragePolicyArgs(const config::RegistrationConfig& cfg) {
  const config::StoragePolicyConfig& sp = cfg.storage_policy;
  webcp::StoragePolicyArgs args;
  args.name = cfg.storage_policy_name;
  args.tier = sp.tier;
  // Empty or zero settings fall back to erasure coding with m=2 and n=2 over "host". An all-empty
  // policy section therefore yields raid6, m=2, n=2, failure domain host. Tier and QoS are copied
  // as given.
  args.redundancy.type =
      panelRedundancyType(sp.redundancy.type.empty() ? "erasure_coding" : sp.redundancy.type);
  args.redundancy.m = sp.redundancy.m == 0 ? 2 : sp.redundancy.m;
  args.redundancy.n = sp.redundancy.n == 0 ? 2 : sp.redundancy.n;
  args.qos.total_iops_sec_per_gb = sp.total_iops_sec_per_gb;
  args.failure_domain = sp.failure_domain.empty() ? "host" : sp.failure_domain;
  return args;
}

core::Result<std::vector<kpx::StoragePolicyRef>> listStoragePolicies(const core::Context& ctx,
                                                                     const webcp::API& panel) {
  auto list = panel.StoragePolicies().Get(ctx);
  if (!list.ok()) return core::Wrap(list.error(), "failed to get storage policies");
  std::vector<kpx::StoragePolicyRef> refs;
  // Only id and name are kept; they are all kpx::ResolveDefaultStoragePolicy is given.
  for (const auto& p : list->items) refs.push_back({p.data.id, p.data.name});
  return refs;
}

// Every policy the domain's quota names gets 0; the default keeps its limit there, or is
// unlimited when the quota does not name it.
std::map<std::string, webcp::QuotaLimit> storagePolicyLimits(const webcp::QuotaData& quota,
                                                             const std::string& default_name) {
  std::map<std::string, webcp::QuotaLimit> limits;
  // Example: the quota holds {gold:100, other:50} and the default is gold, giving {gold:100,
  // other:0}. If the quota holds only {other:50}, the result is {other:0, gold:-1}.
  for (const auto& [name, value] : quota.storage.storage_policies) limits[name].limit = 0;
  auto it = quota.storage.storage_policies.find(default_name);
  limits[default_name].limit = it == quota.storage.storage_policies.end() ? -1 : it->second.limit;
  return limits;
}

bool domainQuotaInPlace(const webcp::QuotaData& quota,
                        const std::map<std::string, webcp::QuotaLimit>& limits) {
  if (quota.storage.volumes_backups.limit != 0) return false;
  // limits holds every name in the quota plus the default, so the sizes differ exactly when the
  // quota does not name the default.
  if (quota.storage.storage_policies.size() != limits.size()) return false;
  for (const auto& [name, want] : limits) {
    auto it = quota.storage.storage_policies.find(name);
    if (it == quota.storage.storage_policies.end() || it->second.limit != want.limit) return false;
  }
  return true;
}

webcp::QuotaArgs newQuotaArgs(const webcp::QuotaData& quota,
                              const std::map<std::string, webcp::QuotaLimit>& limits) {
  // Starts from unlimited resources and copies the current cores, RAM, floating-IP and IPsec
  // limits, so posting new storage limits keeps those four; every other resource is sent as
  // unlimited.
  webcp::ResourceQuotas resource = webcp::NewResourceUnlimitedQuotas();
  resource.compute.cores.limit = quota.compute.cores.limit;
  resource.compute.ram.limit = quota.compute.ram.limit;
  resource.network.floating_ip.limit = quota.network.floating_ips.limit;
  resource.network.ipsec_site_connection.limit = quota.network.ipsec_site_connection.limit;
  webcp::QuotaArgs args = webcp::NewQuotaArgs(resource);
  // volumes_backups is forced to 0, the same value domainQuotaInPlace requires.
  args.storage.volumes_backups.limit = 0;
  args.storage.storage_policies = limits;
  return args;
}

// The panel's policy of that name, if any.
core::Result<std::optional<StoragePolicyChoice>> findStoragePolicy(const core::Context& ctx,
                                                                   const webcp::API& panel,
                                                                   const std::string& name) {
  auto list = panel.StoragePolicies().Get(ctx);
  if (!list.ok()) return core::Wrap(list.error(), "failed to get storage policies");
  // The first policy whose name matches exactly is taken; found_or_created is set because the
  // panel was asked.
  for (const auto& p : list->items) {
    if (p.data.name == name)
      return std::optional(StoragePolicyChoice{p.data.id, p.data.name, true});
  }
  return std::optional<StoragePolicyChoice>();
}

}  // namespace

// Comparison is exact and case-sensitive: "Active" or "maintenance" are not advertised.
bool ComputeAdvertised(const std::string& status) {
  return status == "active" || status == "warning";
}

core::Result<StoragePolicyChoice> ensureZarnVeltDefaultStoragePolicy(
    const core::Context& ctx, const webcp::API& panel, const config::RegistrationConfig& cfg,
    const std::string& stored_id) {
  // A stored id ends the call without asking the panel, so the name is left empty and the flag
  // false.
  if (!stored_id.empty()) return StoragePolicyChoice{stored_id, "", false};
  const std::string& name = cfg.storage_policy_name;
  if (name.empty()) {
    return core::New(
        "registration.storage_policy_name is required to ensure the Zarn Velt default storage "
        "policy");
  }
  const logcore::Logger log = logcore::FromContext(ctx);
  auto found = findStoragePolicy(ctx, panel, name);
  if (!found.ok()) return found.error();
  if (*found) {
    log.Info("Zarn velt default storage policy already exists",
             {logcore::Str("name", (*found)->name), logcore::Str("id", (*found)->id)});
    return **found;
  }
  log.Info("Creating zarn velt default storage policy", {logcore::Str("name", name)});
  // Sent once: the panel may have made the policy although its answer was lost, and a repeat
  // would make a second one of the name. After a failure, the name tells whether it did.
  auto created = panel.StoragePolicies().Post(httpc::WithSendOnce(ctx), newStoragePolicyArgs(cfg));
  if (!created.ok()) {
    // After a failed create the panel is listed again. If this lookup fails, or finds nothing, the
    // create's own error is returned and the lookup's error is dropped.
    auto made = findStoragePolicy(ctx, panel, name);
    if (made.ok() && *made) {
      log.Info("Zarn velt default storage policy made by a call whose answer was lost",
               {logcore::Str("name", (*made)->name), logcore::Str("id", (*made)->id)});
      return **made;
    }
    return core::Wrap(created.error(),
                      fmt::format("failed to create storage policy {}", strx::Quote(name)));
  }
  // The name comes from the panel's answer, not from the configuration.
  return StoragePolicyChoice{created->data.id, created->data.name, true};
}

core::Error ensureStoragePolicies(const core::Context& ctx, const webcp::API& panel,
                                  const config::RegistrationConfig& cfg,
                                  const std::string& policy_id, const std::string& domain_id,
                                  const std::string& project_id) {
  logcore::FromContext(ctx).Info("Ensuring storage policies propagation");
  auto refs = listStoragePolicies(ctx, panel);
  if (!refs.ok()) return refs.error();
  // policy_id wins when set; otherwise the configured name is used, so a policy stored meanwhile
  // replaces the configured one.
  auto policy = kpx::ResolveDefaultStoragePolicy(*refs, policy_id, cfg.storage_policy_name);
  if (!policy.ok()) {
    return core::Wrap(policy.error(), "failed to fetch zarn velt default storage policy");
  }
  auto quota = panel.Compute().DomainQuotas().Domain(domain_id).Get(ctx);
  if (!quota.ok()) return core::Wrap(quota.error(), "failed to get domain quotas");
  // The same map goes to the domain and to the project, so both quotas name the same policies with
  // the same limits.
  const auto limits = storagePolicyLimits(quota->data, policy->name);
  if (!domainQuotaInPlace(quota->data, limits)) {
    // The quota is posted through the link that came back with it.
    if (core::Error err = quota->link.Post(ctx, newQuotaArgs(quota->data, limits))) {
      return core::Wrap(err, "failed to ensure storage policy propagation");
    }
  }
  webcp::QuotaShortArgs project;
  project.storage.volumes_backups.limit = 0;
  project.storage.storage_policies = limits;
  // The project quota is not read here, so it is posted on every call, with the values derived
  // from the domain quota.
  if (core::Error err = panel.Compute().Quotas().Project(project_id).Post(ctx, project)) {
    return core::Wrap(err, "failed to ensure storage policy propagation for project");
  }
  return {};
}

core::Error ensureS3Enabled(const core::Context& ctx, const webcp::API& panel,
                            const std::string& domain_id) {
  const logcore::Logger log = logcore::FromContext(ctx);
  auto clusters = panel.Clusters().Get(ctx);
  if (!clusters.ok()) return core::Wrap(clusters.error(), "failed to list clusters");
  // The first cluster that reports S3 enabled triggers one Put for the domain, and the loop ends
  // there. Clusters that answer 404 or report S3 disabled are skipped.
  for (const auto& c : clusters->items) {
    auto status = c.link.S3Status().Get(ctx);
    if (!status.ok()) {
      // A cluster without an S3 service answers 404.
      if (httperr::IsNotFound(status.error())) continue;
      return core::Wrap(status.error(), "failed to check S3 service status");
    }
    if (!status->enabled) continue;
    log.Info("Enabling S3 for zarn velt domain", {logcore::Str("domain_id", domain_id)});
    if (core::Error err = panel.S3ServiceDomain(domain_id).Put(ctx, true)) {
      return core::Wrap(err, "failed to enable S3 for domain");
    }
    return {};
  }
  // No cluster with S3 enabled is not an error; the domain is left unchanged.
  log.Info("S3 service is not configured on any cluster, skipping S3 enablement");
  return {};
}

}  // namespace controller
