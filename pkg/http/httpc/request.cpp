#include "pkg/http/httpc/request.h"

namespace httpc {

Request NewRequest(core::Context ctx, std::string method, std::string url, std::string body) {
  Request r;
  r.ctx = std::move(ctx);
  r.method = std::move(method);
  r.url = std::move(url);
  if (!body.empty()) {
    r.content_length = static_cast<int64_t>(body.size());
    auto data = std::make_shared<const std::string>(std::move(body));
    r.body = MakeBytesBody(*data);
    r.get_body = [data]() -> core::Result<BodyPtr> { return MakeBytesBody(*data); };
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
  r.content_length = r.body ? content_length : 0;
  return r;
}

ResponsePtr Unshared(ResponsePtr resp) {
  if (!resp || resp.use_count() == 1) return resp;
  return std::make_shared<Response>(*resp);
}

}  // namespace httpc
