/*
 * Adapts the image service's images facade to the glanceImages interface. FacadeImages keeps the
 * facade it is given and forwards each of the five calls to it with the same context and
 * arguments, adding no retries or checks, so results and errors come back exactly as the facade
 * returns them. GlanceImagesOf wraps a facade in a shared pointer of the interface type, which is
 * how the cache and its uploads hold the store.
 */
#include "connector/pkg/va/vaimg/glance_images.h"

#include <utility>

namespace vaimg {

namespace {

class FacadeImages final : public glanceImages {
 public:
  explicit FacadeImages(sdi::ImageServiceImages images) : images_(std::move(images)) {}

  core::Result<sdi::Image> Create(const core::Context& ctx,
                                  const sdi::ImageCreateOpts& opts) override {
    return images_.Create(ctx, opts);
  }
  core::Error Delete(const core::Context& ctx, const std::string& id) override {
    return images_.Delete(ctx, id);
  }
  core::Result<std::vector<sdi::Image>> List(
      const core::Context& ctx, const sdi::ImageListOptsWithProperties& opts) override {
    return images_.List(ctx, opts);
  }
  core::Result<int64_t> Upload(const core::Context& ctx, const std::string& id,
                               const sdi::ImageData& data) override {
    return images_.Upload(ctx, id, data);
  }
  core::Result<sdi::Image> Wait(const core::Context& ctx, const std::string& id,
                                const sdi::ImagePredicate& predicate,
                                const std::vector<sdi::WaitOption>& opts) override {
    return images_.Wait(ctx, id, predicate, opts);
  }

 private:
  // Moved in by the constructor, and every forwarded call goes through this member.
  sdi::ImageServiceImages images_;
};

}  // namespace

GlanceImagesPtr GlanceImagesOf(sdi::ImageServiceImages images) {
  return std::make_shared<FacadeImages>(std::move(images));
}

}  // namespace vaimg
