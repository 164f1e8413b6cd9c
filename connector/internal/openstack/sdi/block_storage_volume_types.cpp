/*
 * Turns volume type filters into a query and lists volume types through RunRecordListOperation
 * with *this, so each returned VolumeType carries the facade that listed it. ToVolumeTypeListQuery
 * offers the same query as a ready-made "?" suffix.
 */
#include "connector/internal/openstack/sdi/block_storage_volume_types.h"

#include "connector/internal/openstack/keystone/query.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

urlx::Values VolumeTypeListOpts::ToQuery() const {
  urlx::Values q;
  keystone::QueryString(q, "sort", sort);
  // Limit and offset are sent only when positive. A value of 0 leaves the key out.
  if (limit > 0) q.Set("limit", std::to_string(limit));
  if (offset > 0) q.Set("offset", std::to_string(offset));
  keystone::QueryString(q, "marker", marker);
  keystone::QueryString(q, "is_public", is_public);
  return q;
}

std::string VolumeTypeListOpts::ToVolumeTypeListQuery() const {
  urlx::Values q = ToQuery();
  // For example, only limit = 5 gives "?limit=5", and no filters give "".
  return q.empty() ? std::string() : "?" + q.Encode();
}

core::Result<std::vector<VolumeType>> BlockStorageServiceVolumeTypes::List(
    const core::Context& ctx, const VolumeTypeListOpts& opts) const {
  // The records sit under "volume_types", and the link list is named "volume_type_links" rather
  // than taking the default.
  return RunRecordListOperation<VolumeType>(
      *this, ctx, "volume-types.list", ListCall({"types"}, opts.ToQuery()),
      Paging{"volume_types", PageStyle::kCollectionLinks, "volume_type_links"});
}

}  // namespace sdi
