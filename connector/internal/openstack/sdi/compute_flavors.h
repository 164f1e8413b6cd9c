// The flavor and hypervisor lists and the quota sets of the compute service: "flavors.list",
// "hypervisors.list", "compute.quota-sets.get-detail", "compute.quota-sets.update" and
// "compute.quota-sets.delete".
#pragma once

#include <string>
#include <vector>

#include "connector/internal/openstack/nova/flavor.h"
#include "connector/internal/openstack/nova/hypervisor.h"
#include "connector/internal/openstack/nova/quota_set.h"
#include "connector/internal/openstack/sdi/compute_service.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace sdi {

// A flavor with the compute facade that returned it.
struct Flavor : nova::Flavor {
  ComputeService compute;
};

// A hypervisor with the compute facade that returned it.
struct Hypervisor : nova::Hypervisor {
  ComputeService compute;
};

class ComputeServiceFlavors : public Facade {
 public:
  using Facade::Facade;
  // GET flavors/detail with the filters, all pages ("flavors_links"); 200.
  core::Result<std::vector<Flavor>> List(const core::Context& ctx,
                                         const nova::FlavorListOpts& opts) const;
};

class ComputeServiceHypervisors : public Facade {
 public:
  using Facade::Facade;
  // GET os-hypervisors/detail with the filters, all pages ("hypervisors_links"); 200.
  core::Result<std::vector<Hypervisor>> List(const core::Context& ctx,
                                             const nova::HypervisorListOpts& opts) const;
};

class ComputeServiceQuotaSets : public Facade {
 public:
  using Facade::Facade;
  // GET os-quota-sets/{project}/detail; 200.
  core::Result<nova::QuotaDetailSet> GetDetail(const core::Context& ctx,
                                               const std::string& project_id) const;
  // PUT os-quota-sets/{project} with the counters that are set; 200. The new limits.
  core::Result<nova::QuotaSet> Update(const core::Context& ctx, const std::string& project_id,
                                      const nova::QuotaUpdateOpts& opts) const;
  // DELETE os-quota-sets/{project}: the project's limits back to the defaults; 202.
  core::Error Delete(const core::Context& ctx, const std::string& project_id) const;
};

}  // namespace sdi
