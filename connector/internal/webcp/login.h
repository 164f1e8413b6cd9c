// The panel login: one POST of the user's name and password to the login address of the
// panel's host; the answer sets the session cookie "session0".
#pragma once

#include <functional>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/core/secret.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/kpx/kpx_client/panel_transport.h"
#include "pkg/kpx/kpx_client/records.h"
#include "pkg/urlx/url.h"

namespace webcp {

// Changes the login body (the identity-provider client's record: both clients log in to the
// same route); options apply in the order given. A domain or project set to the empty text is
// left out like an absent one.
using LoginOption = std::function<void(kpx_client::KPXLoginRequest&)>;

// A login refused with a status other than 200 is an httperr::StatusError of this form:
// "login failed with status <status>: <body>". Its text carries the start of the answer's body,
// never the request's.
extern const httperr::Form kLoginStatusForm;

// The panel's login address: `panel` with its path replaced by "/api/v2/login".
std::string loginURL(const urlx::URL& panel);

// One login attempt over `panel`, whose cookie store keeps the answer's cookies and sends its
// earlier ones with the request. Gives the session.
core::Result<core::Secret> login(const core::Context& ctx, const kpx_client::PanelTransport& panel,
                                 const std::string& url, const kpx_client::KPXLoginRequest& body);

}  // namespace webcp
