// The volume operations of the block storage service: "volumes.list" and "volumes.delete".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/openstack/keystone/time.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/jsonrec/table_codec.h"
#include "pkg/urlx/query.h"

namespace sdi {

struct Volume;

// The filters of a volume list; each is sent only when set.
struct VolumeListOpts {
  std::optional<bool> all_tenants{};  // every project's volumes (administrators only)
  std::string name{};
  std::string status{};
  std::string project_id{};  // with all_tenants: that project's volumes
  std::string sort{};        // "key:dir,key2:dir2"
  int limit = 0;
  int offset = 0;
  std::string marker{};

  urlx::Values ToQuery() const;
};

class BlockStorageServiceVolumes : public Facade {
 public:
  using Facade::Facade;

  // GET volumes/detail with the filters, all pages ("volumes_links"); 200, 204 or 300.
  core::Result<std::vector<Volume>> List(const core::Context& ctx,
                                         const VolumeListOpts& opts) const;
  // DELETE volumes/{id}; 202. The service refuses (400) a volume that is attached, has
  // snapshots or is busy (its status is not available, error, error_restoring,
  // error_extending or error_managing); one that is gone is its 404.
  core::Error Delete(const core::Context& ctx, const std::string& id) const;
};

struct VolumeAttachment {
  std::string id;
  std::string attachment_id;
  std::string volume_id;
  std::string server_id;
  std::string host_name;
  std::string device;
  std::string attached_at;
  friend bool operator==(const VolumeAttachment&, const VolumeAttachment&) = default;
};

// A volume as the block storage service writes it.
struct volumeData {
  std::string id;
  std::string status;
  int64_t size = 0;  // GiB
  std::string availability_zone;
  std::optional<keystone::Time> created_at;
  std::optional<keystone::Time> updated_at;
  std::vector<VolumeAttachment> attachments;
  std::string name;
  std::string description;
  std::string volume_type;
  std::string snapshot_id;
  std::string source_volid;
  std::string backup_id;
  std::map<std::string, std::string> metadata;
  std::string user_id;
  std::string bootable;  // "true" or "false", as the service writes it
  bool encrypted = false;
  std::string replication_status;
  std::string consistencygroup_id;
  bool multiattach = false;
  std::map<std::string, std::string> volume_image_metadata;
  friend bool operator==(const volumeData&, const volumeData&) = default;
};

// A volume with the facade that returned it.
struct Volume : volumeData {
  using Object = volumeData;

  BlockStorageServiceVolumes service;
};

}  // namespace sdi

JSONREC_DECLARE_CODEC(sdi::volumeData);
