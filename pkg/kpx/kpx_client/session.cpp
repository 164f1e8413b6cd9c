/*
 * Sets the panel's two fixed headers, and puts a session on a request as both session cookies,
 * replacing any earlier Cookie header.
 */
#include "pkg/kpx/kpx_client/session.h"

#include <string>

#include "pkg/kpx/kpx_client/cookie_store.h"

namespace kpx_client {

void SetPanelHeaders(httpc::Header& h) {
  h.Set("X-Requested-With", "XMLHttpRequest");
  h.Set("X-Session-Id", "0");
}

void SetSession(httpc::Request& req, const core::Secret& session) {
  req.header.Del("Cookie");
  // The session is sanitized once and that one value goes into both cookies, so the two always
  // match.
  const std::string v = SanitizeCookieValue(session.Reveal());
  req.header.Add("Cookie",
                 std::string(kSessionCookie) + "=" + v + "; " + kSessionCopyCookie + "=" + v);
  SetPanelHeaders(req.header);
}

}  // namespace kpx_client
