// BlockStorageService: the facade over the cluster's block storage service (Block Storage API
// v3): volumes, their snapshots, volume types and quota sets.
#pragma once

#include "connector/internal/openstack/sdi/block_storage_quota_sets.h"
#include "connector/internal/openstack/sdi/block_storage_snapshots.h"
#include "connector/internal/openstack/sdi/block_storage_volume_types.h"
#include "connector/internal/openstack/sdi/block_storage_volumes.h"
#include "connector/internal/openstack/sdi/facade.h"

namespace sdi {

class BlockStorageService : public Facade {
 public:
  using Facade::Facade;

  BlockStorageServiceVolumes Volumes() const { return BlockStorageServiceVolumes(holder_); }
  BlockStorageServiceSnapshots Snapshots() const { return BlockStorageServiceSnapshots(holder_); }
  BlockStorageServiceVolumeTypes VolumeTypes() const {
    return BlockStorageServiceVolumeTypes(holder_);
  }
  BlockStorageServiceQuotaSets QuotaSets() const { return BlockStorageServiceQuotaSets(holder_); }
};

}  // namespace sdi
