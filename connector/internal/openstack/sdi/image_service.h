// ImageService: the facade over the cluster's image service (Image API v2).
#pragma once

#include "connector/internal/openstack/sdi/facade.h"
#include "connector/internal/openstack/sdi/image_images.h"

namespace sdi {

class ImageService : public Facade {
 public:
  using Facade::Facade;

  ImageServiceImages Images() const { return ImageServiceImages(holder_); }
};

}  // namespace sdi
