/*
 * Validates and stores the settings of the appliance configuration. UpdateConfiguration checks
 * each given setting first: the storage policy against the panel's list, and the flavor and
 * networks against the compute and network services, seen through a login scoped to the VA project
 * stored in the database. Only then does it take the config-row lock and write everything in one
 * transaction. The resolved ids travel from validation to the write in vaDeploymentConfig, and a
 * VA setting not given keeps its stored value.
 */
#include "connector/internal/unit/ctrlapiunit/controller/configuration_controller.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "connector/internal/database/config_row_lock.h"
#include "connector/internal/openstack/sdi/compute_flavors.h"
#include "connector/internal/openstack/sdi/network_networks.h"
#include "connector/internal/provisioning/kpx/quotas.h"
#include "pkg/strx/strx.h"

namespace controller {

namespace {

// The flavor minimums, compared with the flavor's vcpus and its ram in MB.
constexpr int kVAMinVCPUs = 2;
constexpr int kVAMinRAMMB = 4096;

// The ids resolved during validation, handed to the write so that nothing is looked up again
// inside the transaction.
struct vaDeploymentConfig {
  std::string flavor_id;
  std::vector<std::string> network_ids;
};

class configurationController final : public ConfigurationController {
 public:
  explicit configurationController(Domain domain) : domain_(std::move(domain)) {}

  // Every setting of the request is checked before anything is written, and all of them are
  // written in one transaction: a refused request leaves the row as it was.
  core::Error UpdateConfiguration(const core::Context& ctx,
                                  const UpdateConfigurationParams& params) override {
    if (!params.storage_policy_id.empty()) {
      if (core::Error err = checkStoragePolicy(ctx, params.storage_policy_id)) {
        return core::Wrap(err, "failed to update storage policy");
      }
    }
    // Either setting alone counts as a VA change. With only networks given, `flavor` is empty and
    // the stored flavor is kept when writing.
    const bool va = !params.flavor.empty() || !params.networks.empty();
    std::optional<vaDeploymentConfig> resolved;
    if (va) {
      auto checked = resolveVADeploymentConfig(ctx, params.flavor, params.networks);
      if (!checked.ok()) return checked.error();
      resolved = std::move(*checked);
    }
    // An empty request returns before the lock is taken, so no row is made.
    if (params.storage_policy_id.empty() && !va) return {};
    // `held` lives until the function returns, so the lock covers the whole transaction below. The
    // remote checks above run before the lock, so it is not held while they run.
    auto held = database::LockConfigRow(ctx);
    if (!held.ok()) return held.error();
    return domain_.db->WithTx(ctx, [&](const core::Context& c, database::Executor& ex) {
      if (!params.storage_policy_id.empty()) {
        if (core::Error err =
                domain_.config_store->UpsertStoragePolicyID(c, ex, params.storage_policy_id)) {
          return core::Wrap(err, "failed to update storage policy");
        }
      }
      // A policy-only request stops here, after the policy write.
      if (!resolved) return core::Error();
      return storeVADeploymentConfig(c, ex, params, *resolved);
    });
  }

 private:
  // Only a policy the panel has is stored: an unknown id would leave every later tenant
  // without a usable policy.
  core::Error checkStoragePolicy(const core::Context& ctx, const std::string& id) {
    // The panel's list is the only source checked. The resolved policy is dropped; only whether it
    // resolves matters.
    auto list = domain_.zv_hub->WebCP().StoragePolicies().Get(ctx);
    if (!list.ok()) return core::Wrap(list.error(), "failed to get storage policies");
    std::vector<kpx::StoragePolicyRef> refs;
    for (const auto& p : list->items) refs.push_back({p.data.id, p.data.name});
    auto policy = kpx::ResolveDefaultStoragePolicy(refs, id, "");
    // Returned unwrapped; UpdateConfiguration adds "failed to update storage policy".
    if (!policy.ok()) return policy.error();
    return {};
  }

  core::Result<vaDeploymentConfig> resolveVADeploymentConfig(
      const core::Context& ctx, const std::string& flavor,
      const std::vector<std::string>& networks) {
    std::string project_id;
    // The project id is read in its own short transaction, outside the row lock.
    core::Error err = domain_.db->WithTx(ctx, [&](const core::Context& c, database::Executor& ex) {
      auto id = domain_.config_store->GetVAProjectID(c, ex);
      if (!id.ok()) return id.error();
      project_id = std::move(*id);
      return core::Error();
    });
    // A row without a VA project (one made by a storage policy alone): scoping to no project
    // would log in without a scope, whose view is not the VA project's.
    if (!err && project_id.empty()) err = core::New("the VA project is not set up yet");
    if (err) return core::Wrap(err, "failed to get VA project ID for validation");

    vaDeploymentConfig out;
    sdi::Scope scope;
    scope.project_id = project_id;
    // Both lookups use the same scoped hub. The flavor is resolved first, so a refused flavor
    // returns before any network is listed.
    err = openstack::WithScoped(
        ctx, *domain_.zv_hub->Openstack(), scope,
        [&](const core::Context& c, const std::shared_ptr<openstack::Hub>& scoped) -> core::Error {
          if (!flavor.empty()) {
            auto id = resolveFlavorIDOrName(c, *scoped, flavor);
            if (!id.ok()) return id.error();
            out.flavor_id = std::move(*id);
          }
          if (!networks.empty()) {
            auto ids = resolveNetworkIDsOrNames(c, *scoped, networks);
            if (!ids.ok()) return ids.error();
            out.network_ids = std::move(*ids);
          }
          return {};
        });
    // Returned unwrapped, so the caller sees the resolver's own text.
    if (err) return err;
    return out;
  }

  // Writes what was given, inside the caller's transaction; the setting not given keeps its
  // stored value.
  core::Error storeVADeploymentConfig(const core::Context& c, database::Executor& ex,
                                      const UpdateConfigurationParams& params,
                                      const vaDeploymentConfig& resolved) {
    std::string flavor_id = resolved.flavor_id;
    // Only networks were given: the flavor already stored is read inside the same transaction and
    // written back unchanged.
    if (params.flavor.empty()) {
      auto stored = domain_.config_store->GetVAFlavorID(c, ex);
      if (!stored.ok()) return stored.error();
      flavor_id = std::move(*stored);
    }
    // Stays nullopt when no networks are given and none are stored.
    std::optional<std::vector<std::string>> network_ids;
    if (!params.networks.empty()) {
      network_ids = resolved.network_ids;
    } else {
      auto stored = domain_.config_store->GetVANetworkIDs(c, ex);
      if (!stored.ok()) return stored.error();
      if (!stored->empty()) network_ids = std::move(*stored);
    }
    return domain_.config_store->UpsertVADeploymentConfig(c, ex, flavor_id, network_ids);
  }

  Domain domain_;
};

}  // namespace

std::shared_ptr<ConfigurationController> NewConfigurationController(Domain domain) {
  return std::make_shared<configurationController>(std::move(domain));
}

core::Result<std::string> resolveFlavorIDOrName(const core::Context& ctx, const openstack::Hub& hub,
                                                const std::string& id_or_name) {
  // Lists the flavors the scoped token can see, without filter; a flavor not listed, such as a
  // non-public one, ends as "not found".
  auto flavors = hub.Nova().Flavors().List(ctx, {});
  if (!flavors.ok()) return core::Wrap(flavors.error(), "failed to list flavors for validation");
  for (const auto& f : *flavors) {
    // A text matches on id or on name; the first match in list order wins.
    if (f.id != id_or_name && f.name != id_or_name) continue;
    // Both are strict "less than" checks: 2 vCPUs and 4096 MB pass, while 1 vCPU with 8192 MB
    // fails and 4 vCPUs with 4095 MB fails.
    if (f.vcpus < kVAMinVCPUs || f.ram < kVAMinRAMMB) {
      return core::New(fmt::format(
          "flavor {} ({}) does not meet VA minimum requirements: needs ≥{} vCPUs and ≥{} MB RAM, "
          "got {} vCPUs and {} MB RAM",
          strx::Quote(f.name), f.id, kVAMinVCPUs, kVAMinRAMMB, f.vcpus, f.ram));
    }
    // The id is returned even when the name matched, so only ids are stored.
    return f.id;
  }
  return core::New(
      fmt::format("flavor {} not found or not visible in the VA project", strx::Quote(id_or_name)));
}

core::Result<std::vector<std::string>> resolveNetworkIDsOrNames(
    const core::Context& ctx, const openstack::Hub& hub, const std::vector<std::string>& texts) {
  // One list call serves every text.
  auto networks = hub.Neutron().Networks().List(ctx, {});
  if (!networks.ok()) {
    return core::Wrap(networks.error(), "failed to list networks for validation");
  }
  std::vector<std::string> ids;
  // Order and duplicates are kept: {"net-b", id of net-a, "net-b"} gives [b, a, b].
  for (const std::string& text : texts) {
    const std::string* id = nullptr;
    for (const auto& n : *networks) {
      if (n.id == text || n.name == text) {
        // Points into `networks`, which outlives the loop; the id is copied at the push.
        id = &n.id;
        break;
      }
    }
    // The first text with no match fails the whole call, so no partial list is returned.
    if (id == nullptr) {
      return core::New(
          fmt::format("network {} not found or not visible in the VA project", strx::Quote(text)));
    }
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace controller
