/*
 * Turns volume filters into a list query and runs the volume list and delete operations. The list
 * goes through RunRecordListOperation with *this, so each Volume carries this facade. The delete
 * goes straight to holder_ and expects 202.
 */
#include "connector/internal/openstack/sdi/block_storage_volumes.h"

#include "connector/internal/openstack/keystone/query.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

urlx::Values VolumeListOpts::ToQuery() const {
  urlx::Values q;
  keystone::QueryBool(q, "all_tenants", all_tenants);
  keystone::QueryString(q, "name", name);
  keystone::QueryString(q, "status", status);
  keystone::QueryString(q, "project_id", project_id);
  keystone::QueryString(q, "sort", sort);
  // Zero, the default, leaves limit and offset out of the query, so paging follows the service's
  // links instead.
  if (limit > 0) q.Set("limit", std::to_string(limit));
  if (offset > 0) q.Set("offset", std::to_string(offset));
  keystone::QueryString(q, "marker", marker);
  return q;
}

core::Result<std::vector<Volume>> BlockStorageServiceVolumes::List(
    const core::Context& ctx, const VolumeListOpts& opts) const {
  // The answer holds the volumes under "volumes", and paging follows its collection links.
  return RunRecordListOperation<Volume>(*this, ctx, "volumes.list",
                                        ListCall({"volumes", "detail"}, opts.ToQuery()),
                                        Paging{"volumes", PageStyle::kCollectionLinks, ""});
}

core::Error BlockStorageServiceVolumes::Delete(const core::Context& ctx,
                                               const std::string& id) const {
  // Only 202 is accepted. A refused or already-gone volume comes back as that status's error.
  return RunRequestOperation(holder_, ctx, "volumes.delete", Call::Delete({"volumes", id}, {202}));
}

}  // namespace sdi
