#include "pkg/kpx/kpx_client/client.h"

#include <mutex>

#include "pkg/clients/http_client/http_client.h"
#include "pkg/kpx/kpx_client/quiet_decode.h"
#include "pkg/kpx/kpx_client/session.h"
#include "pkg/sanitize_http_addr/sanitize_http_addr.h"

namespace kpx_client {

const core::Error kNotAuthenticated = core::New("not authenticated: call Login() first");
const core::Error kNoScopedToken = core::New("login successful but no scoped_token returned");
const core::Error kSession0CookieNotFound = core::New("session0 cookie not found in cookie jar");
const core::Error kNoCookieManagement = core::New("client does not support cookie management");

namespace {}  // namespace

struct KPXClient::State {
  rest_client::ClientPtr client;
  std::string kpx_addr;
  std::string base_url;
  // The login writes the session while calls of another worker may read it.
  mutable std::mutex mu;
  std::optional<KPXLoginSession> session;

  const http_client::CookieManager* cookies() const {
    return dynamic_cast<const http_client::CookieManager*>(client.get());
  }
};

KPXClient::KPXClient(rest_client::ClientPtr client, std::string kpx_addr, std::string base_url)
    : state_(std::make_shared<State>()) {
  state_->client = std::move(client);
  state_->kpx_addr = std::move(kpx_addr);
  state_->base_url = std::move(base_url);
}

const std::string& KPXClient::kpx_addr() const { return state_->kpx_addr; }
const std::string& KPXClient::base_url() const { return state_->base_url; }

core::Error KPXClient::Login(const core::Context& ctx, const std::string& username,
                             const core::Secret& password) const {
  return LoginExt(ctx, username, password, std::nullopt, std::nullopt);
}

core::Error KPXClient::LoginExt(const core::Context& ctx, const std::string& username,
                                const core::Secret& password,
                                const std::optional<std::string>& domain,
                                const std::optional<std::string>& project) const {
  const KPXLoginRequest login{username, password, domain, project};
  rest_client::Request req;
  req.context = ctx;
  req.method = "POST";
  req.url = state_->base_url + kLoginPath;
  SetPanelHeaders(req.header);
  req.body = std::make_shared<const nlohmann::ordered_json>(login);

  KPXLoginResponse answer;
  rest_client::Outcome out = state_->client->Do(req, QuietInto(&answer));
  if (out.err) {
    // The panel explains a refusal in its own error form; its message is all that is kept.
    if (out.response && out.response->status != 204) {
      errorMessage msg;
      if (json_client::Decode(out.response->body.bytes, &msg).ok()) {
        return core::New("KPX authentication failed: " + msg.error.message);
      }
    }
    return core::Wrap(out.err, "KPX authentication failed");
  }
  if (answer.scoped_token.empty()) return kNoScopedToken;
  if (core::Error err = setSessionfCookie()) {
    return core::Wrap(err, "failed to set sessionf cookie");
  }
  std::lock_guard lock(state_->mu);
  state_->session = KPXLoginSession{std::move(answer.scoped_token)};
  return {};
}

// The panel's pages send the session in "sessionf" and "session" besides "session0"; its
// login sets only the last, so the client copies it.
core::Error KPXClient::setSessionfCookie() const {
  auto cookies = Cookies();
  if (!cookies.ok()) return core::Wrap(cookies.error(), "failed to get cookies");
  std::string session;
  for (const httpc::Cookie& c : *cookies) {
    if (c.name == kSessionCookie) {
      session = c.value;
      break;
    }
  }
  if (session.empty()) return kSession0CookieNotFound;
  return SetCookies({
      {.name = kSessionCopyCookie, .value = session, .domain = "", .path = "/", .secure = false},
      {.name = "session", .value = session, .domain = "", .path = "/", .secure = false},
  });
}

core::Result<std::vector<httpc::Cookie>> KPXClient::Cookies() const {
  const http_client::CookieManager* jar = state_->cookies();
  if (!jar) return kNoCookieManagement;
  return jar->Cookies(state_->base_url);
}

core::Error KPXClient::SetCookies(const std::vector<httpc::Cookie>& cookies) const {
  const http_client::CookieManager* jar = state_->cookies();
  if (!jar) return kNoCookieManagement;
  return jar->SetCookies(state_->base_url, cookies);
}

core::Secret KPXClient::KpxToken() const {
  std::lock_guard lock(state_->mu);
  return state_->session ? state_->session->kpx_token : core::Secret();
}

core::Result<std::vector<KPXDomainResponse>> KPXClient::Domains(const core::Context& ctx) const {
  KPXDomainsListResponse list;
  if (core::Error err = execute(ctx, "GET", "/api/v2/domains", nullptr, QuietInto(&list))) {
    return core::Wrap(err, "failed to fetch domains");
  }
  return std::move(list.data);
}

core::Error KPXClient::execute(const core::Context& ctx, const std::string& method,
                               const std::string& path,
                               std::shared_ptr<const nlohmann::ordered_json> body,
                               const rest_client::Target& target) const {
  core::Secret token;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->session) return kNotAuthenticated;
    token = state_->session->kpx_token;
  }
  rest_client::Request req;
  req.context = ctx;
  req.method = method;
  req.url = state_->base_url + path;
  req.header.Set("Accept", "application/json, text/plain, */*");
  req.header.Set("X-Auth-Token", token.Reveal());
  SetPanelHeaders(req.header);
  req.body = std::move(body);
  return state_->client->Do(req, target).err;
}

core::Result<KPXClient> NewKPXClient(std::string_view address, rest_client::ClientPtr client,
                                     std::string_view port) {
  auto addr = sanitize_http_addr::SanitizeHttpAddress(address);
  if (!addr.ok()) return core::Wrap(addr.error(), "failed to sanitize KPX address");
  std::string base = *addr + ":" + std::string(port);
  return KPXClient(std::move(client), std::move(*addr), std::move(base));
}

}  // namespace kpx_client
