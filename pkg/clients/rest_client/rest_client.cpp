/*
 * Implements the REST client over a JSON client. Do builds the JSON request with the URL from
 * WithParams and sends it through the inner client. A status outside 200-299 becomes an error
 * whose cause comes from ErrorFromBody; otherwise the body goes to the target, unless the target
 * is empty or the status is 204. The reply stays in the Outcome next to any error, and cookie
 * calls go through CookieForwarder to the inner client.
 */
#include "pkg/clients/rest_client/rest_client.h"

#include <fmt/format.h>

#include "pkg/clients/http_client/cookie_forwarder.h"
#include "pkg/clients/json_client/decode.h"
#include "pkg/core/held_secrets.h"
#include "pkg/korvane/domain_error/domain_error.h"

namespace rest_client {

namespace {

const core::Error kNoCookies = core::New("underlying client does not support cookie management");

class RestClient final : public Client, public http_client::CookieForwarder {
 public:
  // The cast gives null when inner is no CookieManager, and the forwarder then answers with
  // kNoCookies. The base is built before inner_, so inner is read here before it is moved.
  explicit RestClient(json_client::ClientPtr inner)
      : CookieForwarder(dynamic_cast<const http_client::CookieManager*>(inner.get()), kNoCookies),
        inner_(std::move(inner)) {}

  Outcome Do(const Request& req, const Target& target) const override {
    json_client::Request jreq;
    jreq.context = req.context;
    jreq.method = req.method;
    jreq.url = WithParams(req.url, req.params);
    jreq.header = req.header;
    jreq.body = req.body;
    auto r = inner_->Do(jreq);
    if (!r.ok()) return {std::nullopt, core::Wrap(r.error(), "rest request failed")};
    // The reply is stored before the status is judged, so a caller sees it beside an error.
    Outcome out{std::move(*r), {}};
    const json_client::Response& resp = *out.response;
    if (!http_client::IsSuccess(resp.status)) {
      out.err = core::Wrap(http_client::WrapError(resp.status, ErrorFromBody(resp.body.bytes),
                                                  jreq.method, jreq.url),
                           "rest request failed");
      return out;
    }
    // An empty target means the body is not wanted, and a 204 has none to decode.
    if (target && resp.status != 204) {
      core::Error err = target(resp.body.bytes);
      if (err && req.method != "GET" && req.method != "HEAD") {
        // The service accepted the request: a caller must not take the failure as "nothing
        // happened" and blindly send it again.
        err = core::Wrap(err, fmt::format("the {} request was answered with status {} and may "
                                          "have taken effect",
                                          req.method, resp.status));
      }
      out.err = core::Wrap(err, "rest parse body failed");
    }
    return out;
  }

 private:
  json_client::ClientPtr inner_;
};

}  // namespace

ClientPtr New(json_client::ClientPtr inner) {
  return std::make_shared<RestClient>(std::move(inner));
}

std::string WithParams(const std::string& url, const urlx::Values& params) {
  if (params.empty()) return url;
  const size_t q = url.find('?');
  if (q == std::string::npos) return url + "?" + params.Encode();
  // A query is there already: the parameters continue it.
  if (url.back() == '?' || url.back() == '&') return url + params.Encode();
  return url + "&" + params.Encode();
}

core::Error ErrorFromBody(std::string_view body) {
  // A refusal of a status the transport does not mask (below 400) may quote a secret too.
  std::string masked = core::MaskHeldSecrets(std::string(body));
  domain_error::DomainError rec;
  // Both branches carry the masked text; a decoded record that lacks its domain or code falls back
  // to the body text.
  if (json_client::Decode(masked, &rec).ok() && !rec.domain.str().empty() && !rec.code.empty()) {
    return domain_error::AsError(std::move(rec));
  }
  return core::New(std::move(masked));
}

}  // namespace rest_client
