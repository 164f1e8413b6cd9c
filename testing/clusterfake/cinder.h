// Cinder: the cluster's block storage service (Block Storage API v3) on a Keystone fake's
// server: volumes, their snapshots, volume types and quota sets, answered as the API
// reference writes them.
// The service is in the catalog as type "volumev3" with its endpoints below
// "/volume/v3/<project id>" (the project of the catalog's endpoint URL).
//
//   clusterfake::Keystone keystone(server, &clock);
//   clusterfake::Cinder cinder(keystone);
//   cinder.AddVolumeType({{"name", "fast"}});
//   cinder.AddVolume({{"size", 10}, {"os-vol-tenant-attr:tenant_id", "p1"}});
//   cinder.SetPageSize(2);
//   ... run the client ...
//   EXPECT_EQ((*cinder.Quota("p1"))["gigabytes_fast"], 100);
//
// Lists: pages of at most the page size (or the query's smaller "limit"), from after the
// "marker"; a full page carries a "next" link, so the page after the last full one is empty.
// Volumes: only the endpoint project's, unless "all_tenants" (then "project_id" narrows
// them); filters "name" and "status". Volume types: the public ones unless "is_public" is
// "none" in any case (all) or a false boolean text (the private ones); any other text that is
// no boolean is refused with 400. Quota updates: 400 for a key that is no counter (the
// per-type counters exist for each volume type; "force" is none), a value that is not an
// integer or is below -1; the answer holds every counter. DELETE os-quota-sets/{project}
// removes the project's own limits, the per-type ones too (200, also without any).
//
// Volumes and snapshots carry what an administrator sees at microversion 3.45 (a volume's
// host and migration members, its links; a snapshot's user and group snapshot).
//
// Deletions (202) take effect at once, where the service finishes them a little later. The
// service's refusals are kept (400): a volume that is attached, has snapshots ("Volume still
// has N dependent snapshots.") or whose status is not available or an error; a snapshot that
// is busy. Snapshots are listed (snapshots/detail) and read like the volumes.
//
// Microversions as the service handles them: "OpenStack-API-Version: volume 3.x" (3.0
// without the header) is named on every answer with Vary; a version above 3.70 is refused
// with 406, a malformed one with 400.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "testing/clusterfake/keystone.h"

namespace clusterfake {

struct Inventory;

class Cinder {
 public:
  explicit Cinder(Keystone& keystone, std::string project_id = "p-admin");

  // The path of the endpoints: "/volume/v3/<project id>".
  std::string Path() const;
  void SetPageSize(size_t n);

  // Stores a volume (defaults for what it lacks, a new id when it has none); returns the id.
  // Its project is its "os-vol-tenant-attr:tenant_id", the endpoint's project by default.
  std::string AddVolume(nlohmann::json volume);
  // Removes a volume; an unknown id is ignored.
  void RemoveVolume(const std::string& id);
  // Sets members of a stored volume.
  void SetVolumeFields(const std::string& id, const nlohmann::json& fields);
  // Stores a snapshot of the volume named by its "volume_id" (which must exist), in the
  // volume's project; returns the id.
  std::string AddSnapshot(nlohmann::json snapshot);
  // Stores a volume type (public unless "is_public" is false); returns the id.
  std::string AddVolumeType(nlohmann::json type);
  // The quota set of a project as the service would answer it (defaults when never set).
  nlohmann::json Quota(const std::string& project_id) const;
  // Adds every resource this fake holds to `inv` (see inventory.h).
  void Snapshot(Inventory& inv) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace clusterfake
