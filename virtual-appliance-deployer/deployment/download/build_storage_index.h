// The index of one build-storage build: its version and the URL of its appliance archive.
// It is its own link: nothing is left to fetch once it exists.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "virtual-appliance-deployer/deployment/download/index.h"
#include "virtual-appliance-deployer/deployment/download/kelp_version.h"

namespace download {

class BuildStorageIndex final : public Index,
                                public IndexLink,
                                public std::enable_shared_from_this<BuildStorageIndex> {
 public:
  BuildStorageIndex(KelpVersion version, std::map<std::string, urlx::URL, std::less<>> urls)
      : version_(std::move(version)), component_urls_(std::move(urls)) {}

  // Itself; never fails.
  core::Result<std::shared_ptr<const Index>> Load(const core::Context& ctx) override;

  // Error "component %q not found" for an id it does not hold.
  core::Result<urlx::URL> FindComponent(std::string_view component_id) const override;
  // Always 0: the build storage tells no sizes.
  core::Result<int64_t> FindComponentSize(std::string_view component_id) const override;
  std::string Version() const override { return version_.raw; }

 private:
  KelpVersion version_;
  std::map<std::string, urlx::URL, std::less<>> component_urls_;
};

}  // namespace download
