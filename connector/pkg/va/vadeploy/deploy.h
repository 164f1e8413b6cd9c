// One appliance deployment run: chooses the appliance build, gets its image into the image
// service through the shared image cache, boots the VM from it and lets the cache remove the
// images of builds no datacenter needs any more. Progress goes into the "image-upload" and
// "vm-creation" activities of the caller.
//
//   auto res = vadeploy::Deploy(ctx, cfg);   // res->VMID, res->ImageVersion, res->ImageID
#pragma once

#include <string>

#include "connector/internal/openstack/hub.h"
#include "connector/pkg/va/vadeploy/config.h"
#include "connector/pkg/va/vadeploy/result.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace vadeploy {

// The component id of the appliance in build discovery and in the image cache.
inline constexpr char kComponentID[] = "KPXAppliance";

core::Result<Result> Deploy(const core::Context& ctx, const Config& cfg);

// Deletes an appliance VM (vavm::Delete); the id is passed on unchecked.
core::Error Delete(const core::Context& ctx, const openstack::Hub& hub, const std::string& vm_id);

}  // namespace vadeploy
