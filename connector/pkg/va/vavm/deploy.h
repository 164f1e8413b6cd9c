// The virtual appliance VM of one tenant: booted from a new volume made from the appliance
// image, with its first-boot data on a config drive, and deleted again.
//
//   auto id = vavm::Deploy(ctx, hub, {.Name = "zv-va-" + tenant, .ImageID = image,
//                                     .FlavorID = flavor, .NetworkIDs = nets, ...});
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "connector/internal/openstack/hub.h"
#include "connector/pkg/va/vavm/appliance_config.h"
#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/progress/stream.h"

namespace vavm {

// Size of the boot volume in GB, whatever the flavor's disk.
inline constexpr int kBootVolumeSizeGB = 24;
// The estimated time of a creation, for the progress estimate.
inline constexpr clocking::Duration kCreationEstimate = std::chrono::seconds(15);
inline constexpr char kBranding[] = "zarnvelt";

struct DeployConfig {
  // Server name and machine name of the appliance ("zv-va-" and the tenant UUID).
  std::string Name;
  // The image the boot volume is made from.
  std::string ImageID;
  // Required.
  std::string FlavorID;
  // One interface each, in this order; at least one.
  std::vector<std::string> NetworkIDs;
  ApplianceConfig Appliance;
  // The boot volume's type; empty: the cluster's default.
  std::string VolumeType;
  // Receives the estimated progress; null: dropped.
  progress::SinkerPtr ProgressTarget;
  // Called with the new server's id as soon as the compute service answered the create, before
  // the wait, so that the caller can write it down; may be empty.
  std::function<void(const std::string& server_id)> OnCreated;
  // Paces the progress estimate; null: the real clock.
  clocking::Clock* Clock = nullptr;
};

// Builds the user data, creates the server and waits until it is built, reporting an
// estimated progress meanwhile. A server that was created but did not come up is deleted
// again (and waited for until it is gone). Returns the new server's id.
core::Result<std::string> Deploy(const core::Context& ctx, const openstack::Hub& hub,
                                 const DeployConfig& cfg);

// Deletes the server and waits until it is gone, so that its boot volume is gone too when this
// returns; a server that does not exist is a success.
core::Error Delete(const core::Context& ctx, const openstack::Hub& hub, const std::string& id);

// `err` with the connector's code of the quota or catalog failure its text names, or
// unchanged.
core::Error withErrorCode(const core::Error& err);

}  // namespace vavm
