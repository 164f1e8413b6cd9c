// KPXClient: a client of the cluster panel's identity-provider routes on port 8888 of the
// cluster's host. It logs in with a user name and password, keeps the panel's session in the
// cookie store of its panel transport (the one the panel API client uses too) and the login's
// scoped token in memory, and sends every later call with both. The session is never renewed: once
// the panel expires it, calls fail with the panel's status until the owner logs in again.
//
//   auto kpx = kpx_client::NewKPXStorageClient(app, cluster_address, {.tls = tls});
//   if (core::Error err = kpx->Login(ctx, user, password)) ...
//   auto domains = kpx->Domains(ctx);
//
// A KPXClient is a handle: copies share the session. Every call takes the caller's context,
// which ends the request when it ends; a call is also limited by the HTTP client's time-out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/core/secret.h"
#include "pkg/http/httpc/client.h"
#include "pkg/http/httpc/cookie.h"
#include "pkg/kpx/kpx_client/panel_transport.h"
#include "pkg/kpx/kpx_client/records.h"

namespace kpx_client {

// The panel's port on the cluster host.
inline constexpr char kPanelPort[] = "8888";

// "not authenticated: call Login() first": a call that needs a session, made before a
// successful login; nothing was sent.
extern const core::Error kNotAuthenticated;
// "login successful but no scoped_token returned".
extern const core::Error kNoScopedToken;
// "session0 cookie not found in cookie jar".
extern const core::Error kSession0CookieNotFound;

// Decodes an answer's body into the caller's record (QuietInto).
using Target = std::function<core::Error(std::string_view body)>;

// The state of a successful login.
struct KPXLoginSession {
  core::Secret kpx_token;
};

class KPXClient {
 public:
  // Use NewKPXClient.
  KPXClient(PanelTransport transport, std::string kpx_addr, std::string base_url);

  // LoginExt without a domain and a project.
  core::Error Login(const core::Context& ctx, const std::string& username,
                    const core::Secret& password) const;
  // Logs in (POST <base>/api/v2/login) and, on success, copies the panel's session cookie
  // "session0" into the cookies "sessionf" and "session" (path "/") and keeps the scoped
  // token; a failed login leaves an earlier session in place. Errors:
  // "KPX authentication failed: <the panel's error message>" for an error answer in the
  // panel's JSON form, "KPX authentication failed: <cause>" for every other failure of the
  // call (the causes worded as by every call, see execute), kNoScopedToken, "failed to set
  // sessionf cookie: <cause>".
  core::Error LoginExt(const core::Context& ctx, const std::string& username,
                       const core::Secret& password, const std::optional<std::string>& domain,
                       const std::optional<std::string>& project) const;

  // The panel's domains. Error: "failed to fetch domains: <cause>", kNotAuthenticated too.
  core::Result<std::vector<KPXDomainResponse>> Domains(const core::Context& ctx) const;

  // The cookies of the transport's store (name and value, path "/"), and storing cookies in
  // it; they go out with every later call.
  core::Result<std::vector<httpc::Cookie>> Cookies() const;
  core::Error SetCookies(const std::vector<httpc::Cookie>& cookies) const;

  // The scoped token of the last successful login; empty without one.
  core::Secret KpxToken() const;

  // The sanitized cluster address (scheme and host) and the base address of the calls (that
  // address, ":" and the panel's port).
  const std::string& kpx_addr() const;
  const std::string& base_url() const;

 protected:
  // Sends a call (its address below the base address) with the session's headers and decodes
  // a successful answer (200-299 but 204) with `target`. Fails with kNotAuthenticated, sending
  // nothing, when there is no session. The call's own failures read "rest request failed:
  // <cause>" (the transport's error, or for a status outside 200-299 "status code returned
  // <status>: <the panel's domain error, or the body>", an httperr::StatusError) and "rest
  // parse body failed: <cause>" for an answer that does not decode.
  core::Error execute(const core::Context& ctx, const std::string& method, const std::string& path,
                      std::shared_ptr<const nlohmann::ordered_json> body,
                      const Target& target) const;

 private:
  struct State;
  std::shared_ptr<State> state_;

  core::Error setSessionfCookie() const;
};

// A client of the panel at `address` (sanitized: scheme and host are kept, "https://" is
// assumed without a scheme; port, path and query go) on port `port`, over a panel transport of
// `client` (which keeps no cookies of its own). Error: "failed to sanitize KPX address:
// <cause>".
core::Result<KPXClient> NewKPXClient(std::string_view address, httpc::Client client,
                                     std::string_view port = kPanelPort);

}  // namespace kpx_client
