#include "connector/internal/openstack/sdi/block_storage_quota_sets.h"

#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

namespace {

void Put(nlohmann::json& obj, const char* key, const std::optional<int64_t>& value) {
  if (value) obj[key] = *value;
}

}  // namespace

nlohmann::json QuotaSetUpdateOpts::ToBody() const {
  nlohmann::json q = nlohmann::json::object();
  for (const auto& [key, value] : extra) q[key] = value;
  Put(q, "volumes", volumes);
  Put(q, "snapshots", snapshots);
  Put(q, "gigabytes", gigabytes);
  Put(q, "per_volume_gigabytes", per_volume_gigabytes);
  Put(q, "backups", backups);
  Put(q, "backup_gigabytes", backup_gigabytes);
  Put(q, "groups", groups);
  return nlohmann::json{{"quota_set", std::move(q)}};
}

core::Result<QuotaSet> BlockStorageServiceQuotaSets::Update(const core::Context& ctx,
                                                            const std::string& project_id,
                                                            const QuotaSetUpdateOpts& opts) const {
  return RunObjectOperation<QuotaSet>(
      holder_, ctx, "storage.quota-sets.update",
      Call::WithBody("PUT", {"os-quota-sets", project_id}, opts.ToBody(), {200}), "quota_set");
}

}  // namespace sdi
