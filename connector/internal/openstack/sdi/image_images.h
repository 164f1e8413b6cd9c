// The image operations of the image service: "images.create", "images.list", "images.get",
// "images.upload" and "images.delete", and the wait for an image's status.
//
//   auto img = glance.Images().Create(ctx, {.name = "n", .disk_format = "qcow2",
//                                           .container_format = "bare"});
//   auto sent = glance.Images().Upload(ctx, img->id, data);   // data re-opened per attempt
//   auto active = glance.Images().Wait(ctx, img->id, sdi::ImageUploadedWithSize(*sent));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connector/internal/openstack/keystone/time.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "connector/internal/openstack/sdi/image_options.h"
#include "connector/internal/openstack/sdi/wait.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/http/httpc/body.h"
#include "pkg/jsonrec/table_codec.h"

namespace sdi {

struct Image;

// The data of an image upload. `open` gives a reader at the start of the data and is called
// anew for every attempt, so an attempt never continues where a failed one stopped. `size`
// is the data's length in bytes, or -1 when it is not known in advance (sent chunked).
struct ImageData {
  std::function<core::Result<httpc::BodyPtr>()> open;
  int64_t size = -1;
};

// Decides a wait from the image that a check read (null when the read failed) and the read's
// error: (done, error), as sdi::Wait's checks.
using ImagePredicate =
    std::function<std::pair<bool, core::Error>(const Image* image, const core::Error& get_error)>;

class ImageServiceImages : public Facade {
 public:
  using Facade::Facade;

  // POST images; 201 only. An empty name fails before any request.
  core::Result<Image> Create(const core::Context& ctx, const ImageCreateOpts& opts) const;
  // GET images with the query, all pages (the answer's "next"); 200, 204 or 300.
  core::Result<std::vector<Image>> List(const core::Context& ctx,
                                        const ImageListOptsWithProperties& opts) const;
  // GET images/{id}; 200.
  core::Result<Image> Get(const core::Context& ctx, const std::string& id) const;
  // PUT images/{id}/file, "application/octet-stream", streamed from a reader that `data`
  // opens for each attempt; 204 only. Returns the number of bytes the accepted attempt read
  // from its reader, for the check of the image's size (ImageUploadedWithSize).
  core::Result<int64_t> Upload(const core::Context& ctx, const std::string& id,
                               const ImageData& data) const;
  // DELETE images/{id}; 202 or 204.
  core::Error Delete(const core::Context& ctx, const std::string& id) const;

  // Reads the image every second ("images.get", each read with the runner's retries) and
  // hands it to `predicate` until that reports done; the image of the last read on success.
  // Ends with the predicate's error, after 24 hours with its last reason, or with the
  // context's error.
  core::Result<Image> Wait(const core::Context& ctx, const std::string& id,
                           const ImagePredicate& predicate,
                           const std::vector<WaitOption>& opts = {}) const;
};

// An image as the image service writes it. Every key of the image object that is not a
// named field (nor "self") is kept in `properties` as its compact JSON text (a text value
// keeps its quotes; TextProperty reads it as text).
struct imageData {
  std::string id;
  std::string name;
  std::string status;
  std::vector<std::string> tags;
  std::string container_format;
  std::string disk_format;
  int64_t min_disk = 0;
  int64_t min_ram = 0;
  std::string owner;
  bool is_protected = false;  // "protected"
  std::string visibility;
  bool os_hidden = false;
  std::string checksum;
  int64_t size = 0;
  std::map<std::string, std::string> metadata;
  std::optional<keystone::Time> created_at;
  std::optional<keystone::Time> updated_at;
  std::string file;
  std::string schema;
  int64_t virtual_size = 0;
  std::vector<std::string> import_methods;  // "openstack-image-import-methods"
  std::vector<std::string> store_ids;       // "openstack-image-store-ids"
  std::map<std::string, std::string> properties;
  friend bool operator==(const imageData&, const imageData&) = default;
};

// An image with the facade that returned it.
struct Image : imageData {
  using Object = imageData;

  ImageServiceImages service;

  // The text value of a property; none when the image lacks it or its value is not text.
  std::optional<std::string> TextProperty(const std::string& key) const;
  // Reads the image again ("images.get" through its own facade).
  core::Result<Image> Get(const core::Context& ctx) const;
};

// Waits out an upload: a read error ends the wait with it; "queued" and "saving" go on
// ("image is queued", "image is saving"); "active" ends it; any other status ends it with
// "unexpected status <status> while waiting for image <id> upload completion".
std::pair<bool, core::Error> ImageUploadingFinished(const Image* image,
                                                    const core::Error& get_error);

// ImageUploadingFinished that also refuses an active image whose size is not `bytes`, the
// length of the data sent: "image <id> is active with <size> bytes, <bytes> were uploaded".
ImagePredicate ImageUploadedWithSize(int64_t bytes);

}  // namespace sdi

JSONREC_DECLARE_CODEC(sdi::imageData);
