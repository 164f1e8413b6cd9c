/*
 * Builds the quota update body for a project and runs the update and delete calls against
 * os-quota-sets/{project_id}. For an update, the answer's "quota_set" member is decoded into a
 * QuotaSet. The project id goes in as a single path segment: the tests see "a/b?c" escaped, and
 * "", "." and ".." refused before any request is sent.
 */
#include "connector/internal/openstack/sdi/block_storage_quota_sets.h"

#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

// Only the counters that are given are written: the tests send "volumes": 0 and no other named
// keys.
constexpr auto JsonFields(jsonrec::Tag<QuotaSetUpdateOpts>) {
  using jsonrec::Optional;
  using O = QuotaSetUpdateOpts;
  return jsonrec::Fields(
      Optional("volumes", &O::volumes), Optional("snapshots", &O::snapshots),
      Optional("gigabytes", &O::gigabytes),
      Optional("per_volume_gigabytes", &O::per_volume_gigabytes), Optional("backups", &O::backups),
      Optional("backup_gigabytes", &O::backup_gigabytes), Optional("groups", &O::groups));
}

nlohmann::json QuotaSetUpdateOpts::ToBody() const {
  // Starting from an empty object means options with nothing set still send {"quota_set": {}}.
  nlohmann::json q = nlohmann::json::object();
  for (const auto& [key, value] : extra) q[key] = value;
  // A named counter wins over an extra one of the same key.
  q.update(jsonrec::Encode<nlohmann::json>(*this));
  return nlohmann::json{{"quota_set", std::move(q)}};
}

core::Result<QuotaSet> BlockStorageServiceQuotaSets::Update(const core::Context& ctx,
                                                            const std::string& project_id,
                                                            const QuotaSetUpdateOpts& opts) const {
  // Only a 200 answer is accepted; a 400 for an unknown counter is returned after a single
  // request.
  return RunObjectOperation<QuotaSet>(
      holder_, ctx, "storage.quota-sets.update",
      Call::WithBody("PUT", {"os-quota-sets", project_id}, opts.ToBody(), {200}), "quota_set");
}

core::Error BlockStorageServiceQuotaSets::Delete(const core::Context& ctx,
                                                 const std::string& project_id) const {
  return RunRequestOperation(holder_, ctx, "storage.quota-sets.delete",
                             Call::Delete({"os-quota-sets", project_id}, {200}));
}

}  // namespace sdi
