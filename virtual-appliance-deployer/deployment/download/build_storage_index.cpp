/*
 * Serves one build's fixed index: Load returns the object itself, FindComponent looks ids up in
 * the URL map, and every size is zero.
 */
#include "virtual-appliance-deployer/deployment/download/build_storage_index.h"

#include <fmt/format.h>

#include "pkg/strx/strx.h"

namespace download {

core::Result<std::shared_ptr<const Index>> BuildStorageIndex::Load(const core::Context&) {
  // shared_from_this requires that a shared_ptr already owns this object.
  return std::shared_ptr<const Index>(shared_from_this());
}

core::Result<urlx::URL> BuildStorageIndex::FindComponent(std::string_view component_id) const {
  auto it = component_urls_.find(component_id);
  if (it == component_urls_.end()) {
    return core::New(fmt::format("component {} not found", strx::Quote(component_id)));
  }
  return it->second;
}

core::Result<int64_t> BuildStorageIndex::FindComponentSize(std::string_view) const {
  return int64_t{0};
}

}  // namespace download
