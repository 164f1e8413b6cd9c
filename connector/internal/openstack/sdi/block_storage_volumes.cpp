#include "connector/internal/openstack/sdi/block_storage_volumes.h"

#include "connector/internal/openstack/sdi/json_fields.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

namespace {

void FillAttachment(const nlohmann::json& j, VolumeAttachment& a) {
  a.id = keystone::StringMember(j, "id");
  a.attachment_id = keystone::StringMember(j, "attachment_id");
  a.volume_id = keystone::StringMember(j, "volume_id");
  a.server_id = keystone::StringMember(j, "server_id");
  a.host_name = keystone::StringMember(j, "host_name");
  a.device = keystone::StringMember(j, "device");
  a.attached_at = keystone::StringMember(j, "attached_at");
}

}  // namespace

void from_json(const nlohmann::json& j, volumeData& v) {
  v.id = keystone::StringMember(j, "id");
  v.status = keystone::StringMember(j, "status");
  v.size = Int64Member(j, "size");
  v.availability_zone = keystone::StringMember(j, "availability_zone");
  v.created_at = keystone::TimeMember(j, "created_at");
  v.updated_at = keystone::TimeMember(j, "updated_at");
  v.attachments.clear();
  if (auto it = j.find("attachments"); it != j.end() && !it->is_null()) {
    for (const auto& a : it->get_ref<const nlohmann::json::array_t&>()) {
      FillAttachment(a, v.attachments.emplace_back());
    }
  }
  v.name = keystone::StringMember(j, "name");
  v.description = keystone::StringMember(j, "description");
  v.volume_type = keystone::StringMember(j, "volume_type");
  v.snapshot_id = keystone::StringMember(j, "snapshot_id");
  v.source_volid = keystone::StringMember(j, "source_volid");
  v.backup_id = keystone::StringMember(j, "backup_id");
  v.metadata = TextMapMember(j, "metadata");
  v.user_id = keystone::StringMember(j, "user_id");
  if (auto it = j.find("bootable"); it != j.end() && !it->is_null()) v.bootable = TextOf(*it);
  v.encrypted = keystone::BoolMember(j, "encrypted");
  v.replication_status = keystone::StringMember(j, "replication_status");
  v.consistencygroup_id = keystone::StringMember(j, "consistencygroup_id");
  v.multiattach = keystone::BoolMember(j, "multiattach");
  v.volume_image_metadata = TextMapMember(j, "volume_image_metadata");
}

urlx::Values VolumeListOpts::ToQuery() const {
  urlx::Values q;
  keystone::QueryBool(q, "all_tenants", all_tenants);
  keystone::QueryString(q, "name", name);
  keystone::QueryString(q, "status", status);
  keystone::QueryString(q, "project_id", project_id);
  keystone::QueryString(q, "sort", sort);
  if (limit > 0) q.Set("limit", std::to_string(limit));
  if (offset > 0) q.Set("offset", std::to_string(offset));
  keystone::QueryString(q, "marker", marker);
  return q;
}

core::Result<std::vector<Volume>> BlockStorageServiceVolumes::List(
    const core::Context& ctx, const VolumeListOpts& opts) const {
  return RunRecordListOperation<Volume>(*this, ctx, "volumes.list",
                                        ListCall({"volumes", "detail"}, opts.ToQuery()),
                                        Paging{"volumes", PageStyle::kCollectionLinks, ""});
}

}  // namespace sdi
