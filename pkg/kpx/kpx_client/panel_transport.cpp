/*
 * Sends panel calls through one HTTP client and one cookie store. Send adds the panel headers and
 * the stored cookies, then takes the answer's Set-Cookie fields into the store. Login builds a
 * secret JSON body and goes through Send, so its session cookie lands in the store, where Session
 * reads it.
 */
#include "pkg/kpx/kpx_client/panel_transport.h"

#include "pkg/kpx/kpx_client/login_body.h"
#include "pkg/kpx/kpx_client/session.h"

namespace kpx_client {

// Codes 200 to 299 are accepted and 401 alone refuses the session; every other code, 3xx and 403
// included, is a plain refusal.
Verdict Classify(int status) {
  if (status >= 200 && status <= 299) return Verdict::kAccepted;
  if (status == 401) return Verdict::kSessionRefused;
  return Verdict::kRefused;
}

PanelTransport::PanelTransport(httpc::Client client) : client_(std::move(client)) {}

core::Result<httpc::OwnedResponse> PanelTransport::Login(const core::Context& ctx,
                                                         const std::string& url,
                                                         const KPXLoginRequest& body) const {
  auto encoded = EncodeLoginRequest(body);
  // An unencodable body fails here, before anything is sent.
  if (!encoded.ok()) return encoded.error();
  httpc::Request req = httpc::NewSecretRequest(ctx, "POST", url, std::move(*encoded));
  req.header.Set("Content-Type", "application/json");
  return Send(std::move(req));
}

core::Result<httpc::OwnedResponse> PanelTransport::Send(httpc::Request req) const {
  SetPanelHeaders(req.header);
  // A Cookie header the caller set is sent unchanged.
  if (!req.header.Has("Cookie")) {
    if (std::string sent = cookies_->HeaderValue(); !sent.empty()) req.header.Set("Cookie", sent);
  }
  auto resp = client_.Do(req);
  if (!resp.ok()) return resp.error();
  httpc::OwnedResponse answer(std::move(*resp));
  // Cookies are taken from every answer, whatever its status, but not when the call itself failed.
  cookies_->Take(answer->header);
  return answer;
}

// Empty when no session cookie is stored.
core::Secret PanelTransport::Session() const { return core::Secret(cookies_->Get(kSessionCookie)); }

}  // namespace kpx_client
