#include "connector/internal/openstack/sdi/block_storage_quota_sets.h"

#include "connector/internal/openstack/keystone/fields.h"
#include "connector/internal/openstack/sdi/json_fields.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

namespace {

constexpr const char* kNamedCounters[] = {
    "volumes", "snapshots",        "gigabytes", "per_volume_gigabytes",
    "backups", "backup_gigabytes", "groups"};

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

void from_json(const nlohmann::json& j, QuotaSet& q) {
  q.id = keystone::StringMember(j, "id");
  q.volumes = Int64Member(j, "volumes");
  q.snapshots = Int64Member(j, "snapshots");
  q.gigabytes = Int64Member(j, "gigabytes");
  q.per_volume_gigabytes = Int64Member(j, "per_volume_gigabytes");
  q.backups = Int64Member(j, "backups");
  q.backup_gigabytes = Int64Member(j, "backup_gigabytes");
  q.groups = Int64Member(j, "groups");
  q.extra.clear();
  for (const auto& [key, value] : j.items()) {
    if (key == "id" || !value.is_number_integer()) continue;
    bool named = false;
    for (const char* n : kNamedCounters) named = named || key == n;
    if (!named) q.extra[key] = value.get<int64_t>();
  }
}

core::Result<QuotaSet> BlockStorageServiceQuotaSets::Update(const core::Context& ctx,
                                                            const std::string& project_id,
                                                            const QuotaSetUpdateOpts& opts) const {
  return RunObjectOperation<QuotaSet>(
      holder_, ctx, "storage.quota-sets.update",
      Call::WithBody("PUT", {"os-quota-sets", project_id}, opts.ToBody(), {200}), "quota_set");
}

}  // namespace sdi
