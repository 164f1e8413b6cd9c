/*
 * Performs one panel login and turns its outcome into a session or an error. A transport failure
 * is wrapped as "login request failed", except the error for a body that could not be written. A
 * non-200 answer becomes a StatusError rendered by kLoginStatusForm. A 200 answer gives the
 * session read back from the transport, which must not be empty.
 */
#include "connector/internal/webcp/login.h"

#include <fmt/format.h>

#include "pkg/kpx/kpx_client/login_body.h"
#include "pkg/kpx/kpx_client/session.h"

namespace webcp {

namespace {

std::string LoginStatusText(const httperr::StatusError& e) {
  return fmt::format("login failed with status {}: {}", e.status(), e.body());
}

}  // namespace

const httperr::Form kLoginStatusForm{&LoginStatusText};

std::string loginURL(const urlx::URL& panel) {
  urlx::URL u = panel;
  u.path = kpx_client::kLoginPath;
  return u.String();
}

core::Result<core::Secret> login(const core::Context& ctx, const kpx_client::PanelTransport& panel,
                                 const std::string& url, const kpx_client::KPXLoginRequest& body) {
  auto answer = panel.Login(ctx, url, body);
  if (!answer.ok()) {
    // A body that could not be written was not sent: its error says so by itself.
    if (core::Is(answer.error(), kpx_client::kLoginBodyInvalid)) return answer.error();
    return core::Wrap(answer.error(), "login request failed");
  }
  if ((*answer)->status != 200) {
    return httperr::New(kLoginStatusForm, httperr::ExchangeOf(**answer));
  }
  // The session is read from the transport after the answer, so a 200 that sets no cookie still
  // gives a session that an earlier login left in the store.
  core::Secret session = panel.Session();
  if (session.empty())
    return core::New(fmt::format("{} cookie not found after login", kpx_client::kSessionCookie));
  return session;
}

}  // namespace webcp
