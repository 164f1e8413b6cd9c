// Decoders of the block storage service's objects; apart from the operations so that they can
// be built and fuzzed without the HTTP stack.
#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/fields.h"
#include "connector/internal/openstack/sdi/block_storage_quota_sets.h"
#include "connector/internal/openstack/sdi/block_storage_snapshots.h"
#include "connector/internal/openstack/sdi/block_storage_volume_types.h"
#include "connector/internal/openstack/sdi/block_storage_volumes.h"
#include "connector/internal/openstack/sdi/json_fields.h"

namespace sdi {

namespace {

constexpr const char* kNamedCounters[] = {
    "volumes", "snapshots",        "gigabytes", "per_volume_gigabytes",
    "backups", "backup_gigabytes", "groups"};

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

void from_json(const nlohmann::json& j, volumeTypeData& t) {
  t.id = keystone::StringMember(j, "id");
  t.name = keystone::StringMember(j, "name");
  t.description = keystone::StringMember(j, "description");
  t.extra_specs = TextMapMember(j, "extra_specs");
  t.is_public = keystone::BoolMember(j, "is_public");
  t.qos_specs_id = keystone::StringMember(j, "qos_specs_id");
  t.public_access = keystone::BoolMember(j, "os-volume-type-access:is_public");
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
    if (!named) q.extra[key] = Int64Member(j, key.c_str());
  }
}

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

}  // namespace sdi
