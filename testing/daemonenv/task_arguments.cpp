/*
 * Builds the JSON arguments of tenant tasks: each quota limit is an object with status 1, and a
 * provisioning bundles six of them with internet access, image upload and the cloud's credential
 * and personal tenant.
 */
#include "testing/daemonenv/task_arguments.h"

#include "testing/daemonenv/cloud.h"

namespace daemonenv {

nlohmann::json QuotaLimit(const std::string& usage_name, int64_t value) {
  return {{"usage_name", usage_name}, {"value", value}, {"status", 1}};
}

nlohmann::json ProvisionArgument(const std::string& tenant_uuid, const std::string& name,
                                 int64_t vcpus, int64_t vram_gib) {
  // Sizes go in bytes: the default 16 GiB of memory gives 16 << 30 = 17179869184. The int64_t
  // literals keep 50 << 30 and 100 << 30 from overflowing int.
  return {{"tenant", {{"uuid", tenant_uuid}, {"name", name}}},
          {"quota_limits",
           {QuotaLimit("zarn_velt_vcpus", vcpus), QuotaLimit("zarn_velt_vram", vram_gib << 30),
            QuotaLimit("zarn_velt_object_s3_storage", int64_t{50} << 30),
            QuotaLimit("zarn_velt_block_storage", int64_t{100} << 30),
            QuotaLimit("zarn_velt_ip_addresses", 2), QuotaLimit("zarn_velt_vpn_connections", 1)}},
          {"internet_access", true},
          {"image_upload", true},
          {"registration_token_credential_id", Cloud::kCredentialID},
          {"va_personal_tenant_id", Cloud::kPersonalTenant}};
}

}  // namespace daemonenv
