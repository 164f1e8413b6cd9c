// The options of an image cache.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "connector/pkg/va/vaimg/glance_images.h"
#include "pkg/clocking/clock.h"
#include "pkg/http/httpc/client.h"

namespace vaimg {

struct options {
  httpc::Client http_client;
  // The client that reads the archive; http_client when not set.
  httpc::Client image_http_client;
  // The caches that name the same project share their tables (uploads in flight, pins) for
  // the whole process; an empty project gives the cache tables of its own.
  std::string project;
  // How long an upload may last: a clean-up leaves a queued or saving image younger than this
  // alone, since another process may still be uploading it.
  std::chrono::nanoseconds upload_timeout = std::chrono::hours(1);
  // Measures the age of images; nullptr: the real clock.
  clocking::Clock* clock = nullptr;
  // Accept archives at plain http URLs. Only tests set it: in service archives come over
  // https alone.
  bool insecure_http = false;
  // The image store of each upload, which outlives the caller that started it; unset: the
  // cache's own store.
  UploadImagesFunc upload_images;
};

using Option = std::function<void(options&)>;

Option WithHTTPClient(httpc::Client client);
Option WithImageHTTPClient(httpc::Client client);
// Shares the cache's tables with every cache of `project_id` (the VA project) in the process.
Option WithProject(std::string project_id);
Option WithUploadTimeout(std::chrono::nanoseconds timeout);
Option WithClock(clocking::Clock* clock);
Option WithInsecureHTTP(bool insecure);
// Each upload opens its own image store with `open` (and closes it when it ends), so that it
// does not depend on the caller that started it, whose store may be closed when it leaves.
Option WithUploadImages(UploadImagesFunc open);

}  // namespace vaimg
