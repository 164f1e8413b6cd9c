// Cache: one Glance image per appliance build version. AcquireImage reuses an active image of
// the version, joins an upload of it that is in flight, or streams the archive's disk image
// (the last ".qcow2" entry of the zip) into an image, checked before it is used: an image of
// the version that an earlier upload made and never filled (queued), else a new one. Cleanup
// deletes the images of versions that are no longer needed.
//
//   vaimg::Cache cache = vaimg::NewCache(vaimg::GlanceImagesOf(hub.Glance().Images()),
//                                        "KPXAppliance",
//                                        {vaimg::WithHTTPClient(client),
//                                         vaimg::WithProject(va_project_id)});
//   auto lease = cache.AcquireImage(ctx, archive_url, vaimg::ImageVersion(version),
//                                   [&] { return NewActivity("image-upload"); });
//   ... boot from lease->image_id(), keep the lease until the run ends ...
//   (void)cache.Cleanup(ctx, keep_versions);
//
// A Cache is a cheap handle: caches made with the same WithProject share one set of tables
// (uploads in flight and pins) for the whole process, so runs of several tenants upload a build
// once and never delete an image that another run uploads or boots from. An upload runs on a
// worker and a context of its own, bounded by the upload time-out: a caller whose context ends
// only stops waiting for it; when the last caller has left, the upload is cancelled.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connector/pkg/va/vaimg/glance_images.h"
#include "connector/pkg/va/vaimg/image_version.h"
#include "connector/pkg/va/vaimg/lease.h"
#include "connector/pkg/va/vaimg/options.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/progress/stream.h"

namespace vaimg {

class dynamicProgressSinker;
struct inFlight;

// Called only when the caller performs or joins an upload; its sinker gets the upload's
// progress (one report per percentage point, never going back) and its stream is closed when
// the upload ends.
using SinkFactory = std::function<progress::SinkerPtr()>;
// The versions whose images a clean-up keeps.
using KeepFunc = std::function<core::Result<std::set<ImageVersion>>(const core::Context&)>;

// The name of the cached image of a version: "zarn-velt-va-<version>-cache".
std::string cacheImageName(const ImageVersion& version);

class Cache {
 public:
  // A lease on an active image of `version`, reusing, joining or performing its upload from the
  // zip archive at `archive_url` (https; the path ends in ".zip").
  core::Result<Lease> AcquireImage(const core::Context& ctx, const std::string& archive_url,
                                   const ImageVersion& version, const SinkFactory& sink_factory);

  // Deletes the cached images of versions that `keep` does not name and that no upload or
  // lease of the process uses. Errors: "list cached VA images: %w",
  // "get active build versions: %w"; failed deletions are only logged.
  core::Error Cleanup(const core::Context& ctx, const KeepFunc& keep);

  struct State;  // the shared tables

 private:
  friend Cache NewCache(GlanceImagesPtr glance, std::string component, std::vector<Option> opts);
  Cache() = default;

  Lease newLease(const ImageVersion& version, std::string image_id);
  Lease adoptPin(const ImageVersion& version, std::string image_id);
  // The images of `version` in `status`. Error: "list <status> cached images for build
  // <version>" ("unfilled" for queued).
  core::Result<std::vector<sdi::Image>> listVersionImages(const core::Context& ctx,
                                                          const ImageVersion& version,
                                                          const std::string& status);
  core::Result<std::optional<Lease>> findActive(const core::Context& ctx,
                                                const ImageVersion& version);
  // Starts the worker of the upload `up` of `version`, which the caller registered.
  void startUpload(const core::Context& ctx, const std::shared_ptr<inFlight>& up,
                   const std::string& archive_url, const ImageVersion& version);
  // Waits for the upload or for the caller's end, whichever comes first: the image's lease,
  // the upload's failure, or the caller's own end (the upload goes on for the others).
  core::Result<Lease> awaitUpload(const core::Context& ctx, const std::shared_ptr<inFlight>& up,
                                  const ImageVersion& version);
  core::Result<std::string> doUpload(const core::Context& ctx, const std::string& archive_url,
                                     const ImageVersion& version, dynamicProgressSinker& broadcast);
  // The id of a queued image of `version` (made by an upload that never sent its data: a run
  // killed after the create); empty when there is none.
  core::Result<std::string> findUnfilled(const core::Context& ctx, const ImageVersion& version);
  // Deletes the images of `version` that the upload attempt `attempt` created.
  void deleteAttemptImages(const core::Context& ctx, const ImageVersion& version,
                           const std::string& attempt);

  GlanceImagesPtr glance_;
  std::string component_;
  options opts_;
  std::shared_ptr<State> state_;
};

// A cache over `glance` for images of `component` ("KPXAppliance"); never fails.
Cache NewCache(GlanceImagesPtr glance, std::string component, std::vector<Option> opts = {});

}  // namespace vaimg
