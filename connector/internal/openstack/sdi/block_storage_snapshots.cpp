/*
 * Builds the snapshot list query and runs the list, get and delete calls on the facade's holder,
 * each under its operation name. WaitGone repeats Get through sdi::Wait on the holder's clock and
 * reads each outcome as done or not: a 404 ends the wait with success, "error_deleting" or another
 * failed get ends it with an error, and any other status keeps it polling.
 */
#include "connector/internal/openstack/sdi/block_storage_snapshots.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/query.h"
#include "connector/internal/openstack/sdi/operation.h"
#include "connector/internal/openstack/sdi/status_error.h"
#include "connector/internal/openstack/sdi/wait.h"

namespace sdi {

urlx::Values SnapshotListOpts::ToQuery() const {
  urlx::Values q;
  keystone::QueryBool(q, "all_tenants", all_tenants);
  keystone::QueryString(q, "project_id", project_id);
  keystone::QueryString(q, "volume_id", volume_id);
  keystone::QueryString(q, "status", status);
  keystone::QueryString(q, "name", name);
  // A limit of zero or less sends no "limit" key at all.
  if (limit > 0) q.Set("limit", std::to_string(limit));
  keystone::QueryString(q, "marker", marker);
  return q;
}

core::Result<std::vector<Snapshot>> BlockStorageServiceSnapshots::List(
    const core::Context& ctx, const SnapshotListOpts& opts) const {
  // Runs on holder_ and yields plain Snapshot values. The volume and volume type lists differ
  // here: they go through RunRecordListOperation with *this, so their records carry the facade.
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
  // 202 is the only status listed as accepted for the delete.
  return RunRequestOperation(holder_, ctx, "snapshots.delete",
                             Call::Delete({"snapshots", id}, {202}));
}

core::Error BlockStorageServiceSnapshots::WaitGone(const core::Context& ctx,
                                                   const std::string& id) const {
  // The callback returns (done, error). With true the wait ends with that error, and an empty
  // error means the snapshot is gone. With false the wait goes on, and the error names the status
  // the snapshot still has.
  return sdi::Wait(ctx, holder_.clock(), [&]() -> std::pair<bool, core::Error> {
    auto got = Get(ctx, id);
    if (!got.ok()) {
      // Cause unwraps the operation's error down to the HTTP status error. A 404 means the
      // snapshot is deleted, so the wait ends without an error.
      if (httperr::StatusOf(Cause(got.error())) == 404) return {true, {}};
      // Any other failure stops the wait instead of polling again.
      return {true, got.error()};
    }
    // "error_deleting" is final, so polling longer cannot succeed.
    if (got->status == "error_deleting") {
      return {true, core::New(fmt::format("snapshot {} could not be deleted: status {}", id,
                                          got->status))};
    }
    // For example "deleting" or "available": keep polling.
    return {false, core::New("snapshot " + id + " is " + got->status)};
  });
}

}  // namespace sdi
