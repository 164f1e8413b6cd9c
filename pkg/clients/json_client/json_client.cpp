#include "pkg/clients/json_client/json_client.h"

#include <nlohmann/json.hpp>

#include "pkg/clients/http_client/cookie_forwarder.h"
#include "pkg/context/ctxreqid/ctxreqid.h"
#include "pkg/json_converter/parse.h"

namespace json_client {

namespace {

const core::Error kNoCookies =
    core::New("underlying http client does not support cookie management");

class JsonClient final : public Client, public http_client::CookieForwarder {
 public:
  explicit JsonClient(http_client::ClientPtr inner)
      : CookieForwarder(dynamic_cast<const http_client::CookieManager*>(inner.get()), kNoCookies),
        inner_(std::move(inner)) {}

  core::Result<Response> Do(const Request& req) const override {
    http_client::Request hreq;
    if (req.body) {
      try {
        hreq.body = req.body->dump(1, '\t');
      } catch (const std::exception& ex) {
        return core::Wrap(core::New(json_converter::ExceptionText(ex)),
                          "failed to marshal json request body");
      }
    }
    hreq.context = req.context;
    hreq.method = req.method;
    hreq.url = req.url;
    hreq.header = req.header;
    if (std::string id = ctxreqid::FromContext(req.context);
        !id.empty() && !hreq.header.Has("X-Request-ID")) {
      hreq.header.Set("X-Request-ID", id);
    }
    if (!hreq.header.Has("Content-Type")) hreq.header.Set("Content-Type", "application/json");
    auto r = inner_->Do(hreq);
    if (!r.ok()) return core::Wrap(r.error(), "json http request failed");
    Response resp;
    resp.status = r->status;
    resp.header = std::move(r->header);
    resp.body.bytes = std::move(r->body);
    return resp;
  }

 private:
  http_client::ClientPtr inner_;
};

}  // namespace

ClientPtr New(http_client::ClientPtr inner) {
  return std::make_shared<JsonClient>(std::move(inner));
}

}  // namespace json_client
