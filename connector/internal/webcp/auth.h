// The session middleware of the panel's API client: every request carries the session in the
// panel's two cookies and its two fixed headers; a 401 has the session renewed and the request
// sent once more.
#pragma once

#include "pkg/core/secret.h"
#include "pkg/http/httpc/middleware.h"
#include "pkg/http/httpc/request.h"
#include "pkg/token/getter.h"

namespace webcp {

// The middleware over the session source `sessions` (NewTokenGetter): at most 2 tries, the
// request id and body the same on the second. Getting a session (a login series) does not
// count against the activity time-out of a retrying layer above (mwrepeat::ActivityHold).
httpc::MiddlewareFunc NewAuth(token::Getter sessions);

// Puts `session` on `req`: X-Session-Id "0", one Cookie header "session0=S; sessionf=S" in
// place of any earlier one, X-Requested-With "XMLHttpRequest".
void setSession(httpc::Request& req, const core::Secret& session);

// The repeat rule for the panel's API client: as for every client (failures and statuses 500,
// 502 and above), except that a login the panel refused with a 4xx is not repeated, because the
// session source already tried it 10 times and more would lock the panel's account.
bool NeedToRepeat(const httpc::Response* resp, const core::Error& err);

}  // namespace webcp
