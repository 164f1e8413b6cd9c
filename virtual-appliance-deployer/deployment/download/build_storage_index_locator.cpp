/*
 * Locates a build in one build-storage tree and turns it into an index link. FindVersion either
 * uses the configured build number directly, or lists the branch directory, sorts the numbers
 * newest first and tries each one in turn. For each build, a HEAD of its version file must answer
 * 200; BuildIndexLink then GETs and parses that file and forms the archive URL. Every URL is built
 * from base_url_ and the branch segments, which BranchSegments checks, so a bad branch fails
 * before any request. Branch and Build return changed copies and leave the original untouched.
 */
#include "virtual-appliance-deployer/deployment/download/build_storage_index_locator.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "pkg/http/httpc/owned_response.h"
#include "pkg/strx/strx.h"
#include "pkg/urlx/path.h"
#include "virtual-appliance-deployer/deployment/download/build_storage_index.h"
#include "virtual-appliance-deployer/deployment/download/http_get.h"
#include "virtual-appliance-deployer/deployment/download/installers_doc.h"
#include "virtual-appliance-deployer/deployment/download/listing.h"
#include "virtual-appliance-deployer/deployment/download/version_file.h"

namespace download {

BuildStorageIndexLocator BuildStorageIndexLocator::Branch(std::string branch) const {
  BuildStorageIndexLocator copy = *this;
  copy.branch_ = std::move(branch);
  return copy;
}

BuildStorageIndexLocator BuildStorageIndexLocator::Build(int64_t build) const {
  BuildStorageIndexLocator copy = *this;
  copy.build_number_ = build;
  return copy;
}

core::Result<std::shared_ptr<IndexLink>> BuildStorageIndexLocator::FindVersion(
    const core::Context& ctx) const {
  // Without a configured build the listing search runs; a configured build skips both the listing
  // and the HEAD check.
  if (!build_number_) return ResolveLatestBuild(ctx);
  auto base = ParseBase();
  if (!base.ok()) return base.error();
  return BuildIndexLink(ctx, *base, *build_number_);
}

core::Result<urlx::URL> BuildStorageIndexLocator::ParseBase() const {
  auto base = urlx::Parse(base_url_);
  // A parse that succeeds but gives a relative URL or one without a host also becomes an error, so
  // both cases get the same wrap below.
  if (base.ok() && (!base->IsAbs() || base->host.empty())) {
    base = core::New("scheme or host is missing");
  }
  if (!base.ok()) return core::Wrap(base.error(), "failed to parse build storage root URL");
  return base;
}

// The branch as path segments. It goes into URLs of the tree, so it may add levels below the
// tree root but never leave it.
core::Result<std::vector<std::string>> BuildStorageIndexLocator::BranchSegments() const {
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    // substr takes a length: npos means to the end, otherwise the distance to the slash. For
    // "release/24.10" this gives "release" and then "24.10". A leading, trailing or doubled slash,
    // or an empty branch, gives an empty segment and fails.
    const size_t slash = branch_.find('/', start);
    std::string seg = branch_.substr(start, slash == std::string::npos ? slash : slash - start);
    if (seg.empty() || seg == "." || seg == "..") {
      return core::New(fmt::format("invalid branch {}: a segment is empty, \".\" or \"..\"",
                                   strx::Quote(branch_)));
    }
    segments.push_back(std::move(seg));
    if (slash == std::string::npos) return segments;
    start = slash + 1;
  }
}

core::Result<std::vector<int64_t>> BuildStorageIndexLocator::ListBuildsInBranch(
    const core::Context& ctx) const {
  auto base = ParseBase();
  if (!base.ok()) return base.error();
  auto segments = BranchSegments();
  if (!segments.ok()) return segments.error();
  auto dir = urlx::JoinSegments(*base, *segments);
  if (!dir.ok()) return dir.error();
  // The listing is requested at the directory URL ending in "/", e.g. <root>master/.
  dir->path += '/';
  auto body = HttpGet(ctx, client_, dir->String(), kMaxListingBytes);
  if (!body.ok()) return body.error();
  // Parse errors, including an empty result, come from ParseBuildsInBranch, which gets the branch
  // for its messages.
  return ParseBuildsInBranch(*body, branch_);
}

core::Result<std::shared_ptr<IndexLink>> BuildStorageIndexLocator::ResolveLatestBuild(
    const core::Context& ctx) const {
  auto builds = ListBuildsInBranch(ctx);
  if (!builds.ok()) return builds.error();
  // std::greater sorts descending. Duplicates stay in the list, so a build listed twice is checked
  // twice.
  std::sort(builds->begin(), builds->end(), std::greater<>());
  auto base = ParseBase();
  if (!base.ok()) return base.error();
  for (int64_t b : *builds) {
    // A missing version file, or a link that fails, only moves on to the next build, so the final
    // error does not say why each build failed.
    if (!BuildFileExists(ctx, *base, b)) continue;
    auto link = BuildIndexLink(ctx, *base, b);
    if (link.ok()) return link;
  }
  return core::New(
      fmt::format("no builds with version file found in branch {}", strx::Quote(branch_)));
}

bool BuildStorageIndexLocator::BuildFileExists(const core::Context& ctx, const urlx::URL& base,
                                               int64_t build) const {
  auto segments = BranchSegments();
  if (!segments.ok()) return false;
  segments->insert(segments->end(), {std::to_string(build), "Media64", "Vers.ion"});
  auto u = urlx::JoinSegments(base, *segments);
  if (!u.ok()) return false;
  auto sent = client_.Do(httpc::NewRequest(ctx, "HEAD", u->String()));
  if (!sent.ok()) return false;
  // Owning the response releases it on every return path. Only exactly 200 counts, so a 404 or 500
  // skips the build.
  const httpc::OwnedResponse resp(std::move(*sent));  // a HEAD answer has no body
  return resp->status == 200;
}

core::Result<std::shared_ptr<IndexLink>> BuildStorageIndexLocator::BuildIndexLink(
    const core::Context& ctx, const urlx::URL& base, int64_t build) const {
  auto segments = BranchSegments();
  if (!segments.ok()) return segments.error();

  // This is a copy, so the unescaped branch segments stay available for the archive path below.
  std::vector<std::string> file_segments = *segments;
  file_segments.insert(file_segments.end(), {std::to_string(build), "Media64", "Vers.ion"});
  auto file_url = urlx::JoinSegments(base, file_segments);
  if (!file_url.ok()) return file_url.error();
  auto body = HttpGet(ctx, client_, file_url->String(), kMaxVersionFileBytes);
  if (!body.ok()) {
    return core::Wrap(body.error(),
                      fmt::format("failed to fetch version file for build {}", build));
  }
  // The build number is passed on so the version string ends in it, e.g. 24.10.1000 for build
  // 1000.
  auto version = ParseVersionFile(*body, build);
  if (!version.ok()) {
    return core::Wrap(version.error(),
                      fmt::format("failed to parse version file for build {}", build));
  }

  // <tree root><branch>/<build>/Media64/KPXAppliance_<build>.zip
  std::string branch_path;
  // Each segment is escaped on its own, so "?" and "#" become %3F and %23 and stay inside the
  // path, while the "/" between segments is kept.
  for (const std::string& seg : *segments) {
    auto escaped = urlx::EscapePathSegment(seg);
    if (!escaped.ok()) return escaped.error();
    if (!branch_path.empty()) branch_path += '/';
    branch_path += *escaped;
  }
  const std::string archive = fmt::format("{}{}/{}/Media64/{}_{}.zip", base_url_, branch_path,
                                          build, kApplianceComponentID, build);
  auto archive_url = urlx::Parse(archive);
  if (!archive_url.ok()) {
    return core::Wrap(archive_url.error(),
                      fmt::format("failed to construct KPX appliance URL for build {}", build));
  }
  std::map<std::string, urlx::URL, std::less<>> urls;
  // Only the appliance archive is indexed, so FindComponent fails for any other component id.
  urls.emplace(kApplianceComponentID, std::move(*archive_url));
  return std::shared_ptr<IndexLink>(
      std::make_shared<BuildStorageIndex>(std::move(*version), std::move(urls)));
}

}  // namespace download
