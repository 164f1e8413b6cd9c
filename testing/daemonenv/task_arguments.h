// Arguments of tenant tasks as the cloud's task manager hands them out.
//
//   EnqueueTask(cloud.tasks, 1, "zarn_velt_tenant_provision",
//               ProvisionArgument(tenant.String(), "Customer A"));
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace daemonenv {

// One quota limit of a provisioning or a quota update ("zarn_velt_vcpus", 8).
nlohmann::json QuotaLimit(const std::string& usage_name, int64_t value);

// A provisioning ("zarn_velt_tenant_provision"): the tenant, its quota limits (vCPUs and
// memory as given; 50 GiB of object storage, 100 GiB of block storage, two IP addresses, one
// VPN connection), internet access and image upload on, and the cloud's registration token
// credential and personal tenant (cloud.h).
nlohmann::json ProvisionArgument(const std::string& tenant_uuid, const std::string& name,
                                 int64_t vcpus = 8, int64_t vram_gib = 16);

}  // namespace daemonenv
