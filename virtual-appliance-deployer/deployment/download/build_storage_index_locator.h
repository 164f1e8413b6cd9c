// BuildStorageIndexLocator: finds a build in one tree of the build storage, an HTTP file tree
// laid out as <tree root><branch>/<build>/Media64/ with the version file "Vers.ion" and the
// archive "KPXAppliance_<build>.zip" of each build. The branch directory's listing links the
// builds.
//
// A configured build is used as it is; otherwise the newest build that has a version file
// (answered 200 to HEAD) and whose version file parses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/http/httpc/client.h"
#include "virtual-appliance-deployer/deployment/download/index.h"

namespace download {

inline constexpr char kDefaultBranch[] = "master";

class BuildStorageIndexLocator final : public IndexLocator {
 public:
  // `base_url`: the root of one tree, ending in "/".
  BuildStorageIndexLocator(httpc::Client client, std::string base_url)
      : client_(std::move(client)), base_url_(std::move(base_url)) {}

  // Copies with the branch or the build set. A branch may name nested directories
  // ("release/24.10") but no segment may be empty, "." or "..".
  BuildStorageIndexLocator Branch(std::string branch) const;
  BuildStorageIndexLocator Build(int64_t build) const;

  // Errors of the newest-build search: "failed to parse build storage root URL: %w", "invalid
  // branch %q: ...", the branch listing's GET error as it is, "failed to parse builds for
  // branch %q: %w", "no builds found in branch %q", "no builds with version file found in
  // branch %q"; of a build's link: "failed to fetch version file for build %d: %w", "failed to
  // parse version file for build %d: %w", "failed to construct KPX appliance URL for build
  // %d: %w".
  core::Result<std::shared_ptr<IndexLink>> FindVersion(const core::Context& ctx) const override;

  // The build numbers linked by the branch directory, in listing order.
  core::Result<std::vector<int64_t>> ListBuildsInBranch(const core::Context& ctx) const;

  const std::string& branch() const { return branch_; }
  const std::string& base_url() const { return base_url_; }
  const std::optional<int64_t>& build_number() const { return build_number_; }

 private:
  core::Result<urlx::URL> ParseBase() const;
  core::Result<std::vector<std::string>> BranchSegments() const;
  core::Result<std::shared_ptr<IndexLink>> ResolveLatestBuild(const core::Context& ctx) const;
  // True only for a 200 answer to HEAD of the build's version file.
  bool BuildFileExists(const core::Context& ctx, const urlx::URL& base, int64_t build) const;
  core::Result<std::shared_ptr<IndexLink>> BuildIndexLink(const core::Context& ctx,
                                                          const urlx::URL& base,
                                                          int64_t build) const;

  httpc::Client client_;
  std::string base_url_;
  std::string branch_ = kDefaultBranch;
  std::optional<int64_t> build_number_;
};

}  // namespace download
