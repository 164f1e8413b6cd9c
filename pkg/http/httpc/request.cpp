/*
 * Builds requests whose in-memory bodies come with get_body, which makes a fresh reader over the
 * same shared data, so a retry can send the body again. A streaming body comes with no get_body.
 * Unshared gives a caller its own Response when others also hold it.
 */
#include "pkg/http/httpc/request.h"

#include <algorithm>
#include <cstring>

namespace httpc {

Request NewRequest(core::Context ctx, std::string method, std::string url, std::string body) {
  Request r;
  r.ctx = std::move(ctx);
  r.method = std::move(method);
  r.url = std::move(url);
  // An empty body leaves body and get_body unset, so the request counts as bodiless.
  if (!body.empty()) {
    r.content_length = static_cast<int64_t>(body.size());
    // Shared with the getter, which keeps the text alive for every later reader.
    auto data = std::make_shared<const std::string>(std::move(body));
    r.body = MakeBytesBody(*data);
    r.get_body = [data]() -> core::Result<BodyPtr> { return MakeBytesBody(*data); };
  }
  return r;
}

namespace {

// Reads a shared secret in place; its reads copy only into the reader's buffer.
class SecretBody final : public Body {
 public:
  explicit SecretBody(std::shared_ptr<const core::Secret> data) : data_(std::move(data)) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    if (!data_) return core::New("read on closed body");
    const std::string& s = data_->Reveal();
    // pos_ never passes the size, so a read at the end returns 0.
    const size_t k = std::min(n, s.size() - pos_);
    std::memcpy(buf, s.data() + pos_, k);
    pos_ += k;
    return k;
  }
  core::Error Close() override {
    // Only this reader lets go: later reads on it fail, while readers made by get_body keep the
    // shared secret.
    data_.reset();
    return {};
  }

 private:
  std::shared_ptr<const core::Secret> data_;
  size_t pos_ = 0;
};

}  // namespace

Request NewSecretRequest(core::Context ctx, std::string method, std::string url,
                         core::Secret body) {
  Request r;
  r.ctx = std::move(ctx);
  r.method = std::move(method);
  r.url = std::move(url);
  // Set even when the body is empty.
  r.secret_body = true;
  if (!body.empty()) {
    r.content_length = static_cast<int64_t>(body.Reveal().size());
    auto data = std::make_shared<const core::Secret>(std::move(body));
    r.body = std::make_shared<SecretBody>(data);
    r.get_body = [data]() -> core::Result<BodyPtr> {
      return BodyPtr(std::make_shared<SecretBody>(data));
    };
  }
  return r;
}

Request NewStreamingRequest(core::Context ctx, std::string method, std::string url, BodyPtr body,
                            int64_t content_length) {
  Request r;
  r.ctx = std::move(ctx);
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  // Without a body the length is 0, whatever was passed.
  r.content_length = r.body ? content_length : 0;
  return r;
}

ResponsePtr Unshared(ResponsePtr resp) {
  // A null pointer, or one with a single holder, is returned as is; otherwise the Response is
  // copied into a new one.
  if (!resp || resp.use_count() == 1) return resp;
  return std::make_shared<Response>(*resp);
}

}  // namespace httpc
