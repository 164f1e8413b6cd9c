/*
 * Runs one appliance deployment. resolved fills the defaults into a copy of the configuration, and
 * resolveImage picks the build through chooseLocator and the component index it finds. Deploy then
 * takes a lease on that build's image from the shared image cache and boots the VM from it through
 * vavm::Deploy. The cache asks for the image-upload activity only when it must upload; otherwise
 * Deploy asks for it and ends it at once itself. Once the VM is up, the cache cleanup runs with a
 * callback that resolves the builds each datacenter still needs, while the open lease keeps the
 * current image pinned.
 */
#include "connector/pkg/va/vadeploy/deploy.h"

#include <atomic>
#include <charconv>
#include <set>

#include "connector/internal/zvcerr/zvcerr.h"
#include "connector/pkg/va/vaimg/cache.h"
#include "connector/pkg/va/vavm/deploy.h"
#include "pkg/errorx/errorx.h"
#include "pkg/http/httpc/client.h"
#include "pkg/logcore/context.h"
#include "pkg/progress/estimatedprogress/estimatedprogress.h"
#include "pkg/progress/run.h"
#include "pkg/strx/strx.h"
#include "virtual-appliance-deployer/deployment/download/index_provider.h"

namespace vadeploy {
namespace {

// Wraps failures to pick the build or to acquire its image. Errors from the VM step are returned
// without it.
const zvcerr::ZarnVeltConnectorError kVAImageResolveFailed("VAImageResolveFailed");

// url is the archive address named in the component index; version is that index's version.
struct ResolvedImage {
  std::string url;
  vaimg::ImageVersion version;
};

// The configuration with its defaults; the caller's value stays as it is.
Config resolved(Config cfg) {
  // The default client is built on the real clock, whatever cfg.Clock is.
  if (!cfg.HTTPClient.valid()) cfg.HTTPClient = httpc::ClientBuilder(clocking::Real()).Build();
  // Archive reads share the general client when no image client is given.
  if (!cfg.ImageHTTPClient.valid()) cfg.ImageHTTPClient = cfg.HTTPClient;
  if (!cfg.NewActivity) {
    // Reports are dropped, so later code calls NewActivity without checking it.
    cfg.NewActivity = [](ActivityKind) { return progress::Discarder(); };
  }
  if (!cfg.Clock) cfg.Clock = clocking::Real();
  return cfg;
}

// A positive decimal build number with an optional sign, or nothing.
std::optional<int64_t> positiveBuild(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // text is not empty here, since digits was not empty.
  if (text[0] == '-') n = -n;
  if (n <= 0) return std::nullopt;
  return n;
}

// A "released" or "builds" source picks build storage, with an optional branch and a build that
// must be positive. Any other non-empty source is refused. With no source set, a branch or build
// setting is refused, and the download area at dc_url is probed for kComponentID.
core::Result<std::unique_ptr<download::IndexLocator>> chooseLocator(const Config& cfg,
                                                                    const std::string& dc_url) {
  const download::IndexProvider provider =
      download::IndexProvider()
          .WithHTTPClient(cfg.HTTPClient)
          .WithBuildStorageHosts(cfg.BuildStorageReleasedHost, cfg.BuildStorageBuildsHost)
          .WithInsecureHTTP(cfg.InsecureHTTP);
  const std::string& source = cfg.BuildStorageSource;
  if (source == "released" || source == "builds") {
    download::BuildStorageIndexLocator loc =
        source == "released" ? provider.ReleasedBuildStorage() : provider.BuildStorage();
    if (!cfg.BuildStorageBranch.empty()) loc = loc.Branch(cfg.BuildStorageBranch);
    if (!cfg.BuildStorageBuild.empty()) {
      std::optional<int64_t> build = positiveBuild(cfg.BuildStorageBuild);
      if (!build) {
        return errorx::Errorf("invalid build_storage_build {}: must be a positive integer",
                              strx::Quote(cfg.BuildStorageBuild));
      }
      loc = loc.Build(*build);
    }
    return std::unique_ptr<download::IndexLocator>(
        std::make_unique<download::BuildStorageIndexLocator>(std::move(loc)));
  }
  if (!source.empty()) {
    return errorx::Errorf(
        "invalid build_storage_source {}: must be \"builds\", \"released\", or empty",
        strx::Quote(source));
  }
  if (!cfg.BuildStorageBranch.empty()) {
    return core::New("build_storage_branch requires build_storage_source to be set");
  }
  if (!cfg.BuildStorageBuild.empty()) {
    return core::New("build_storage_build requires build_storage_source to be set");
  }
  return std::unique_ptr<download::IndexLocator>(std::make_unique<download::CloudIndexLocator>(
      provider.Cloud(dc_url).ProbeComponent(kComponentID)));
}

core::Result<ResolvedImage> resolveImage(const core::Context& ctx, const Config& cfg,
                                         const std::string& dc_url) {
  auto locator = chooseLocator(cfg, dc_url);
  if (!locator.ok()) return locator.error();
  // Three steps, each failure wrapped with its own message: the version link, the component index
  // it loads, then the component's archive URL in that index.
  auto link = (*locator)->FindVersion(ctx);
  if (!link.ok()) return errorx::WithMessagef(link.error(), "find version");
  auto index = (*link)->Load(ctx);
  if (!index.ok()) return errorx::WithMessagef(index.error(), "load component index");
  auto url = (*index)->FindComponent(kComponentID);
  if (!url.ok()) {
    return errorx::WithMessagef(url.error(), "find component {}", strx::Quote(kComponentID));
  }
  return ResolvedImage{url->String(), vaimg::ImageVersion((*index)->Version())};
}

// With a build-storage source, returns an empty set at once, without resolving any datacenter.
// Otherwise it keeps the current version plus each datacenter's resolved version. A datacenter
// that fails to resolve is logged and skipped, so it adds no version to the set.
std::set<vaimg::ImageVersion> resolveVersionsToKeep(const core::Context& ctx, const Config& cfg,
                                                    const vaimg::ImageVersion& current) {
  if (!cfg.BuildStorageSource.empty()) return {};
  std::set<vaimg::ImageVersion> keep{current};
  for (const std::string& dc : cfg.AllDatacenterURLs) {
    auto image = resolveImage(ctx, cfg, dc);
    if (!image.ok()) {
      logcore::FromContext(ctx).Warn(
          "failed to resolve image version for datacenter during cleanup",
          {logcore::Str("datacenter-url", dc), logcore::Err(image.error())});
      continue;
    }
    keep.insert(image->version);
  }
  return keep;
}

}  // namespace

core::Result<Result> Deploy(const core::Context& ctx, const Config& given) {
  // The run works on a filled-in copy; given stays unchanged.
  const Config cfg = resolved(given);
  const logcore::Logger log = logcore::FromContext(ctx);

  auto image = resolveImage(ctx, cfg, cfg.DatacenterURL);
  if (!image.ok()) {
    return zvcerr::ZarnVeltConnectorError::Wrap(
        kVAImageResolveFailed, errorx::WithMessagef(image.error(), "resolve VA image"));
  }
  log.Info("resolved VA image version", {logcore::Str("version", image->version.String())});

  std::vector<vaimg::Option> opts{
      vaimg::WithHTTPClient(cfg.HTTPClient), vaimg::WithImageHTTPClient(cfg.ImageHTTPClient),
      vaimg::WithClock(cfg.Clock), vaimg::WithInsecureHTTP(cfg.InsecureHTTP)};
  // With a project id, the caches of that project share uploads in flight and pins across the
  // process.
  if (!cfg.ProjectID.empty()) opts.push_back(vaimg::WithProject(cfg.ProjectID));
  if (cfg.UploadImages) opts.push_back(vaimg::WithUploadImages(cfg.UploadImages));
  vaimg::Cache cache =
      vaimg::NewCache(vaimg::GlanceImagesOf(cfg.Hub->Glance().Images()), kComponentID, opts);

  // Set only when the cache calls the sink factory, which means it had to upload this build.
  std::atomic<bool> sink_asked{false};
  auto lease = cache.AcquireImage(ctx, image->url, image->version, [&] {
    sink_asked = true;
    return cfg.NewActivity(ActivityKind::ImageUpload);
  });
  if (!lease.ok()) {
    return zvcerr::ZarnVeltConnectorError::Wrap(
        kVAImageResolveFailed, errorx::WithMessagef(lease.error(), "acquire cached VA image"));
  }
  // The lease closes when it goes out of scope, on every path from here.
  const std::string image_id = lease->image_id();

  if (!sink_asked) {
    // An image of the build was there already: the upload activity ends at once.
    core::Error err = estimatedprogress::RunEmulated(
        ctx, *cfg.NewActivity(ActivityKind::ImageUpload), std::chrono::milliseconds(1),
        [](const core::Context&) { return core::Error(); }, cfg.Clock);
    // The ending of the emulated activity can fail on its own, which stops the run before the VM
    // step.
    if (err) return errorx::WithMessagef(err, "complete cached image activity");
  }
  log.Info("image cached in glance",
           {logcore::Str("image-id", image_id), logcore::Str("version", image->version.String())});

  vavm::DeployConfig vm;
  vm.Name = cfg.Name;
  vm.ImageID = image_id;
  vm.FlavorID = cfg.FlavorID;
  vm.NetworkIDs = cfg.NetworkIDs;
  vm.Appliance = cfg.Appliance;
  vm.VolumeType = cfg.VolumeType;
  // Asked for only after the image step, so the caller sees the upload activity requested before
  // the creation one.
  vm.ProgressTarget = cfg.NewActivity(ActivityKind::VMCreation);
  vm.OnCreated = cfg.OnVMCreated;
  vm.Clock = cfg.Clock;
  auto vm_id = vavm::Deploy(ctx, *cfg.Hub, vm);
  // On this path the cleanup is skipped, and the lease closes when it goes out of scope.
  if (!vm_id.ok()) return errorx::WithMessagef(vm_id.error(), "deploy VA");
  log.Info("appliance deployed",
           {logcore::Str("vm-id", *vm_id), logcore::Str("version", image->version.String())});

  // The lease still pins the image the new VM came from.
  core::Error err = cache.Cleanup(ctx, [&](const core::Context& ctx) {
    // The callback's ctx is the one the cache passes in, and it shadows the outer ctx.
    return core::Result<std::set<vaimg::ImageVersion>>(
        resolveVersionsToKeep(ctx, cfg, image->version));
  });
  // A failed cleanup is only logged, because the VM already exists and the run still succeeds.
  if (err) log.Warn("image cache cleanup failed", {logcore::Err(err)});
  // Closed only after the cleanup, so the image stays pinned through it.
  lease->Close();
  return Result{*vm_id, image->version, image_id};
}

core::Error Delete(const core::Context& ctx, const openstack::Hub& hub, const std::string& vm_id) {
  return vavm::Delete(ctx, hub, vm_id);
}

}  // namespace vadeploy
