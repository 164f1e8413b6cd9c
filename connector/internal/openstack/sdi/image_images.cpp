/*
 * Runs the image service's image operations: create, list, get, upload of image data, delete, and
 * polling until a predicate is satisfied. Each request goes through the facade's holder, which
 * hands every attempt a ServiceClient. Get and Create decode the bare image object and pair it
 * with this facade as an Image. Upload streams the data through a counting body and reports the
 * bytes of the attempt that succeeded. Wait calls Get repeatedly and gives each result to a
 * predicate such as ImageUploadedWithSize.
 */
#include "connector/internal/openstack/sdi/image_images.h"

#include <fmt/format.h>

#include <atomic>

#include "connector/internal/openstack/sdi/operation.h"
#include "pkg/errorx/errorx.h"
#include "pkg/ignoring/ignoring.h"

namespace sdi {

namespace {

// Runs the operation `name` whose answer is one image object (not wrapped in a member).
// A create is not repeated after a failure that may have come after the service made the
// image (see serviceClientHolder::DoCreate).
core::Result<Image> RunImageOperation(const ImageServiceImages& facade, const core::Context& ctx,
                                      std::string_view name, const Call& call,
                                      bool create = false) {
  // The path is checked before any attempt, so a bad id fails without a request.
  if (core::Error err = CheckPathSegments(call.path)) return err;
  std::optional<imageData> slot;
  auto attempt = [&](const ServiceClient& client) -> core::Error {
    auto answer = client.DoJSON(call);
    if (!answer.ok()) return errorx::WithStack(answer.error());
    auto image =
        keystone::DecodeMember<imageData>(nlohmann::json{{"image", std::move(*answer)}}, "image");
    if (!image.ok()) return errorx::WithStack(image.error());
    slot = std::move(*image);
    return {};
  };
  core::Error err = create ? facade.holder().DoCreate(ctx, name, attempt, {})
                           : facade.holder().Do(ctx, name, attempt);
  if (err) return err;
  // A run with no error means an attempt filled slot, so slot is dereferenced without a check.
  return Image{std::move(*slot), facade};
}

// Counts the bytes read through it: what an upload attempt sent of its data.
class CountingBody final : public httpc::Body {
 public:
  explicit CountingBody(httpc::BodyPtr inner) : inner_(std::move(inner)) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    auto r = inner_->Read(buf, n);
    // Only successful reads add to the count. A failed read adds nothing.
    if (r.ok()) count_ += static_cast<int64_t>(*r);
    return r;
  }
  core::Error Close() override { return inner_->Close(); }
  int64_t count() const { return count_; }

 private:
  httpc::BodyPtr inner_;
  std::atomic<int64_t> count_{0};
};

}  // namespace

// Reads the image again through the facade it came with.
core::Result<Image> Image::Get(const core::Context& ctx) const { return service.Get(ctx, id); }

core::Result<Image> ImageServiceImages::Create(const core::Context& ctx,
                                               const ImageCreateOpts& opts) const {
  auto body = opts.ToBody();
  if (!body.ok()) return body.error();
  return RunImageOperation(*this, ctx, "images.create",
                           Call::WithBody("POST", {"images"}, *body, {201}), true);
}

core::Result<std::vector<Image>> ImageServiceImages::List(
    const core::Context& ctx, const ImageListOptsWithProperties& opts) const {
  // Pages are followed by the next key of each answer, and records are read from its "images"
  // member.
  return RunRecordListOperation<Image>(*this, ctx, "images.list",
                                       ListCall({"images"}, opts.ToQuery()),
                                       Paging{"images", PageStyle::kNextKey, ""});
}

core::Result<Image> ImageServiceImages::Get(const core::Context& ctx, const std::string& id) const {
  return RunImageOperation(*this, ctx, "images.get", Call::Get({"images", id}));
}

core::Result<int64_t> ImageServiceImages::Upload(const core::Context& ctx, const std::string& id,
                                                 const ImageData& data) const {
  // Each attempt must be able to reopen the data, so a missing open function fails before any
  // request.
  if (!data.open) return core::New("image data has no source to read");
  Call call = BodilessCall("PUT", {"images", id, "file"}, {204});
  // The declared length comes from data.size, not from what the reader yields. CountingBody
  // records what was actually read.
  call.stream_length = data.size;
  call.stream_content_type = "application/octet-stream";
  if (core::Error err = CheckPathSegments(call.path)) return err;
  int64_t sent = 0;
  core::Error err = holder_.Do(ctx, "images.upload", [&](const ServiceClient& client) {
    // Each attempt reads the data from its start: a retry after a failure in the middle of
    // the body must not send only the rest of it as if it were the whole image.
    auto reader = data.open();
    if (!reader.ok()) return core::Wrap(reader.error(), "failed to open image data");
    auto counting = std::make_shared<CountingBody>(*reader);
    Call attempt = call;
    attempt.stream = counting;
    core::Error sent_err = client.Do(attempt).error();
    ignoring::Drop(counting->Close(), "this attempt's reader is done with, whatever the answer");
    // Only a successful attempt sets sent, so bytes from failed attempts are not added. If a first
    // attempt sent 4 MiB and failed, and the retry sent all 10 MiB, the result is 10 MiB.
    if (!sent_err) sent = counting->count();
    return sent_err;
  });
  if (err) return err;
  return sent;
}

core::Error ImageServiceImages::Delete(const core::Context& ctx, const std::string& id) const {
  return RunRequestOperation(holder_, ctx, "images.delete", Call::Delete({"images", id}));
}

core::Result<Image> ImageServiceImages::Wait(const core::Context& ctx, const std::string& id,
                                             const ImagePredicate& predicate,
                                             const std::vector<WaitOption>& opts) const {
  std::optional<Image> kept;
  core::Error err = sdi::Wait(
      ctx, holder_.clock(),
      [&]() -> std::pair<bool, core::Error> {
        auto got = Get(ctx, id);
        if (!got.ok()) {
          // Cleared after a failed Get so that an image from an earlier poll is not returned as
          // the last one read.
          kept.reset();
          return predicate(nullptr, got.error());
        }
        kept = std::move(*got);
        return predicate(&*kept, {});
      },
      opts);
  if (err) return err;
  // Reached when Wait reports success but no poll stored an image, for example when the last Get
  // failed.
  if (!kept) return core::New("wait for image " + id + " ended without reading it");
  return std::move(*kept);
}

std::pair<bool, core::Error> ImageUploadingFinished(const Image* image,
                                                    const core::Error& get_error) {
  if (get_error) return {true, get_error};
  if (!image) return {true, core::New("image was not read")};
  // "queued" and "saving" keep the wait going with an error naming the state. "active" ends it
  // with success. A Get error, a missing image or any other status ends it with an error.
  if (image->status == "queued") return {false, core::New("image is queued")};
  if (image->status == "saving") return {false, core::New("image is saving")};
  if (image->status == "active") return {true, {}};
  return {true, core::New(fmt::format("unexpected status {} while waiting for image {} upload "
                                      "completion",
                                      image->status, image->id))};
}

ImagePredicate ImageUploadedWithSize(int64_t bytes) {
  return [bytes](const Image* image, const core::Error& get_error) {
    auto [done, err] = ImageUploadingFinished(image, get_error);
    // The size is compared only once the upload has finished without error: an active image of
    // 1000 bytes checked against 1024 uploaded bytes ends the wait with an error.
    if (done && !err && image->size != bytes) {
      err = core::New(fmt::format("image {} is active with {} bytes, {} were uploaded", image->id,
                                  image->size, bytes));
    }
    return std::make_pair(done, err);
  };
}

}  // namespace sdi
