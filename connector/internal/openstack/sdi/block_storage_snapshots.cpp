#include "connector/internal/openstack/sdi/block_storage_snapshots.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/sdi/json_fields.h"
#include "connector/internal/openstack/sdi/operation.h"
#include "connector/internal/openstack/sdi/status_error.h"
#include "connector/internal/openstack/sdi/wait.h"

namespace sdi {

void from_json(const nlohmann::json& j, Snapshot& s) {
  s.id = keystone::StringMember(j, "id");
  s.name = keystone::StringMember(j, "name");
  s.description = keystone::StringMember(j, "description");
  s.status = keystone::StringMember(j, "status");
  s.volume_id = keystone::StringMember(j, "volume_id");
  s.size = Int64Member(j, "size");
  s.project_id = keystone::StringMember(j, "os-extended-snapshot-attributes:project_id");
  s.metadata = TextMapMember(j, "metadata");
  s.created_at = keystone::TimeMember(j, "created_at");
  s.updated_at = keystone::TimeMember(j, "updated_at");
}

urlx::Values SnapshotListOpts::ToQuery() const {
  urlx::Values q;
  keystone::QueryBool(q, "all_tenants", all_tenants);
  keystone::QueryString(q, "project_id", project_id);
  keystone::QueryString(q, "volume_id", volume_id);
  keystone::QueryString(q, "status", status);
  keystone::QueryString(q, "name", name);
  if (limit > 0) q.Set("limit", std::to_string(limit));
  keystone::QueryString(q, "marker", marker);
  return q;
}

core::Result<std::vector<Snapshot>> BlockStorageServiceSnapshots::List(
    const core::Context& ctx, const SnapshotListOpts& opts) const {
  return RunListOperation<Snapshot>(holder_, ctx, "snapshots.list",
                                    ListCall({"snapshots", "detail"}, opts.ToQuery()),
                                    Paging{"snapshots", PageStyle::kCollectionLinks, ""});
}

core::Result<Snapshot> BlockStorageServiceSnapshots::Get(const core::Context& ctx,
                                                         const std::string& id) const {
  return RunObjectOperation<Snapshot>(holder_, ctx, "snapshots.get", Call::Get({"snapshots", id}),
                                      "snapshot");
}

core::Error BlockStorageServiceSnapshots::Delete(const core::Context& ctx,
                                                 const std::string& id) const {
  return RunRequestOperation(holder_, ctx, "snapshots.delete",
                             Call::Delete({"snapshots", id}, {202}));
}

core::Error BlockStorageServiceSnapshots::WaitGone(const core::Context& ctx,
                                                   const std::string& id) const {
  return sdi::Wait(ctx, holder_.clock(), [&]() -> std::pair<bool, core::Error> {
    auto got = Get(ctx, id);
    if (!got.ok()) {
      if (httperr::StatusOf(Cause(got.error())) == 404) return {true, {}};
      return {true, got.error()};
    }
    if (got->status == "error_deleting") {
      return {true, core::New(fmt::format("snapshot {} could not be deleted: status {}", id,
                                          got->status))};
    }
    return {false, core::New("snapshot " + id + " is " + got->status)};
  });
}

}  // namespace sdi
