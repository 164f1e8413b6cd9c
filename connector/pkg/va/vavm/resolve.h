// The two placement inputs of the appliance VM: its flavor and its networks.
#pragma once

#include <string>
#include <vector>

#include "connector/internal/openstack/hub.h"
#include "connector/internal/openstack/nova/flavor.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace vavm {

inline constexpr int kMinVCPUs = 2;
inline constexpr int kMinRAMMB = 4096;

// At least kMinVCPUs and kMinRAMMB (both inclusive); the disk is not looked at.
bool MeetsMinRequirements(const nova::Flavor& f);

// The id of the flavor named `name` (exactly, the first listed); without one (or an empty
// name) the smallest flavor that meets the minimum, by VCPUs then RAM.
core::Result<std::string> ResolveFlavorID(const core::Context& ctx, const openstack::Hub& hub,
                                          const std::string& name);

// The id of the first network of each name, in the order of the names. A name without a
// network fails the whole call with the code NetworkNotFound.
core::Result<std::vector<std::string>> ResolveNetworkIDs(const core::Context& ctx,
                                                         const openstack::Hub& hub,
                                                         const std::vector<std::string>& names);

}  // namespace vavm
