// The panel login: one POST of the user's name and password to the login address of the
// panel's host; the answer sets the session cookie "session0".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connector/internal/webcp/cookie_store.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/core/secret.h"
#include "pkg/http/httpc/client.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/urlx/url.h"

namespace webcp {

// The name of the session cookie that the login answer sets.
inline constexpr const char* kSessionCookie = "session0";

// The login body. Domain and project are left out when empty.
struct loginRequest {
  std::string username;
  core::Secret password;
  std::string domain;
  std::string project;
};

// Changes the login body; options apply in the order given.
using LoginOption = std::function<void(loginRequest&)>;

// A login refused with a status other than 200 is an httperr::StatusError of this form:
// "login failed with status <status>: <body>". Its text carries the start of the answer's body,
// never the request's.
extern const httperr::Form kLoginStatusForm;

// The panel's login address: `panel` with its path replaced by "/api/v2/login".
std::string loginURL(const urlx::URL& panel);

// The JSON text of the login body, keys in the order username, password, domain, project. It
// holds the password, so it is a secret itself, written without a plain copy on the way.
core::Result<core::Secret> encodeLoginRequest(const loginRequest& req);

// One login attempt with `client`; the answer's cookies go into `cookies`, whose earlier
// cookies are sent with the request. Gives the session.
core::Result<core::Secret> login(const core::Context& ctx, const httpc::Client& client,
                                 const std::string& url, const loginRequest& body,
                                 cookieStore& cookies);

}  // namespace webcp
