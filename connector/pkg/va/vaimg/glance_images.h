// glanceImages: the image store the cache uses, and its implementation over the image
// service's facade.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connector/internal/openstack/sdi/image_images.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace vaimg {

class glanceImages {
 public:
  virtual ~glanceImages() = default;
  virtual core::Result<sdi::Image> Create(const core::Context& ctx,
                                          const sdi::ImageCreateOpts& opts) = 0;
  virtual core::Error Delete(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Result<std::vector<sdi::Image>> List(
      const core::Context& ctx, const sdi::ImageListOptsWithProperties& opts) = 0;
  // Streams the data that `data` opens (anew for every attempt); the number of bytes the
  // accepted attempt read.
  virtual core::Result<int64_t> Upload(const core::Context& ctx, const std::string& id,
                                       const sdi::ImageData& data) = 0;
  virtual core::Result<sdi::Image> Wait(const core::Context& ctx, const std::string& id,
                                        const sdi::ImagePredicate& predicate,
                                        const std::vector<sdi::WaitOption>& opts) = 0;
};

using GlanceImagesPtr = std::shared_ptr<glanceImages>;

// The image store over the image service's images facade (the run's scoped hub).
GlanceImagesPtr GlanceImagesOf(sdi::ImageServiceImages images);

// An image store of the upload's own, with the function that releases it (a login of its own
// that the upload closes when it ends).
struct OwnedImages {
  GlanceImagesPtr images;
  std::function<void()> close;
};

// Opens an image store for one upload.
using UploadImagesFunc = std::function<core::Result<OwnedImages>(const core::Context&)>;

}  // namespace vaimg
