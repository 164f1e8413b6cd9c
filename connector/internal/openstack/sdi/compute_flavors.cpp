/*
 * Lists flavors and hypervisors and reads, updates and resets a project's compute quotas. Each
 * method describes one HTTP call and hands it, with the facade's holder and an operation name, to
 * the shared operation runners. List results are then turned into records that carry a compute
 * facade built from the same holder, so later calls made through a record use the same client.
 */
#include "connector/internal/openstack/sdi/compute_flavors.h"

#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

core::Result<std::vector<Flavor>> ComputeServiceFlavors::List(
    const core::Context& ctx, const nova::FlavorListOpts& opts) const {
  Call first = Call::Get({"flavors", "detail"});
  first.query = opts.ToQuery();
  // The runner follows the "flavors_links" pages to the end and returns every flavor in one
  // vector, so a large listing is held in memory at once.
  auto got = RunListOperation<nova::Flavor>(holder_, ctx, "flavors.list", first,
                                            {"flavors", PageStyle::kCollectionLinks, ""});
  if (!got.ok()) return got.error();
  return AsRecords<Flavor>(std::move(*got), ComputeService(holder_));
}

core::Result<std::vector<Hypervisor>> ComputeServiceHypervisors::List(
    const core::Context& ctx, const nova::HypervisorListOpts& opts) const {
  Call first = Call::Get({"os-hypervisors", "detail"});
  first.query = opts.ToQuery();
  auto got = RunListOperation<nova::Hypervisor>(holder_, ctx, "hypervisors.list", first,
                                                {"hypervisors", PageStyle::kCollectionLinks, ""});
  if (!got.ok()) return got.error();
  return AsRecords<Hypervisor>(std::move(*got), ComputeService(holder_));
}

core::Result<nova::QuotaDetailSet> ComputeServiceQuotaSets::GetDetail(
    const core::Context& ctx, const std::string& project_id) const {
  return RunObjectOperation<nova::QuotaDetailSet>(
      holder_, ctx, "compute.quota-sets.get-detail",
      Call::Get({"os-quota-sets", project_id, "detail"}), "quota_set");
}

core::Result<nova::QuotaSet> ComputeServiceQuotaSets::Update(
    const core::Context& ctx, const std::string& project_id,
    const nova::QuotaUpdateOpts& opts) const {
  // Only 200 counts as success, and the answer is unwrapped from its "quota_set" object.
  return RunObjectOperation<nova::QuotaSet>(
      holder_, ctx, "compute.quota-sets.update",
      Call::WithBody("PUT", {"os-quota-sets", project_id}, opts.ToBody(), {200}), "quota_set");
}

core::Error ComputeServiceQuotaSets::Delete(const core::Context& ctx,
                                            const std::string& project_id) const {
  return RunRequestOperation(holder_, ctx, "compute.quota-sets.delete",
                             Call::Delete({"os-quota-sets", project_id}, {202}));
}

}  // namespace sdi
