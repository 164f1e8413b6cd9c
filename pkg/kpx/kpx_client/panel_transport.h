// PanelTransport: how both panel clients talk to the panel. It holds one HTTP client and one
// cookie store for its life: every call carries the panel's two fixed headers, every answer's
// cookies are stored (a refusal's too, as a browser's jar would) and go out with the later
// calls, and the session is the stored "session0" cookie. What an answer's status means is
// judged with Classify, and each client words its own errors over it.
//
//   PanelTransport panel(client);
//   auto answer = panel.Login(ctx, url, {user, password});
//   if (!answer.ok()) return core::Wrap(answer.error(), "login request failed");
//   if (Classify((*answer)->status) != Verdict::kAccepted) return ...;  // the client's words
//   core::Secret session = panel.Session();
//
// Copies share the client and the store.
#pragma once

#include <memory>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/core/secret.h"
#include "pkg/http/httpc/client.h"
#include "pkg/http/httpc/owned_response.h"
#include "pkg/kpx/kpx_client/cookie_store.h"
#include "pkg/kpx/kpx_client/records.h"

namespace kpx_client {

// What the status of a panel answer says.
enum class Verdict {
  kAccepted,        // 200-299
  kSessionRefused,  // 401: the session (or the login's credentials) was not accepted
  kRefused,         // any other status
};

Verdict Classify(int status);

class PanelTransport {
 public:
  PanelTransport() = default;
  // `client` sends the calls; it must keep no cookies of its own.
  explicit PanelTransport(httpc::Client client);

  // One login: POST `url` with the JSON login body (kept as a secret on its way), Content-Type
  // "application/json", the fixed headers and the stored cookies. Gives the answer whatever its
  // status; fails with the encoding's error or the client's own.
  core::Result<httpc::OwnedResponse> Login(const core::Context& ctx, const std::string& url,
                                           const KPXLoginRequest& body) const;

  // Sends `req` with the fixed headers; a request without a Cookie header gets the stored
  // cookies. Gives the answer whatever its status, or the client's error.
  core::Result<httpc::OwnedResponse> Send(httpc::Request req) const;

  // The value of the stored "session0" cookie; empty when there is none.
  core::Secret Session() const;

  CookieStore& cookies() const { return *cookies_; }

 private:
  httpc::Client client_;
  std::shared_ptr<CookieStore> cookies_ = std::make_shared<CookieStore>();
};

}  // namespace kpx_client
