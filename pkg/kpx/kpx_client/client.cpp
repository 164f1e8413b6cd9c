#include "pkg/kpx/kpx_client/client.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/clients/http_client/http_client.h"
#include "pkg/clients/rest_client/rest_client.h"
#include "pkg/http/httpc/body.h"
#include "pkg/kpx/kpx_client/quiet_decode.h"
#include "pkg/kpx/kpx_client/session.h"
#include "pkg/sanitize_http_addr/sanitize_http_addr.h"

namespace kpx_client {

const core::Error kNotAuthenticated = core::New("not authenticated: call Login() first");
const core::Error kNoScopedToken = core::New("login successful but no scoped_token returned");
const core::Error kSession0CookieNotFound = core::New("session0 cookie not found in cookie jar");

namespace {

// The answer of one call as this client words it. The status and body of an answer that was
// read go to `status` and `body`, for a caller that looks at a refusal itself.
core::Error ReadKPXAnswer(core::Result<httpc::OwnedResponse> sent, const Target& target,
                          int* status, std::string* body) {
  if (!sent.ok()) return core::Wrap(sent.error(), "rest request failed");
  httpc::Response& answer = **sent;
  auto read = httpc::ReadAllLimited(*answer.body, http_client::kMaxBufferedBody);
  if (!read.ok()) {
    return core::Wrap(core::Wrap(read.error(), "reading response body failed"),
                      "rest request failed");
  }
  *status = answer.status;
  *body = std::move(*read);
  const std::string& method = answer.request.method;
  if (Classify(answer.status) != Verdict::kAccepted) {
    return core::Wrap(http_client::WrapError(answer.status, rest_client::ErrorFromBody(*body),
                                             method, answer.request.url),
                      "rest request failed");
  }
  if (!target || answer.status == 204) return {};
  core::Error err = target(*body);
  if (err && method != "GET" && method != "HEAD") {
    // The panel accepted the request: a caller must not take the failure as "nothing
    // happened" and blindly send it again.
    err = core::Wrap(err, fmt::format("the {} request was answered with status {} and may have "
                                      "taken effect",
                                      method, answer.status));
  }
  return core::Wrap(err, "rest parse body failed");
}

}  // namespace

struct KPXClient::State {
  PanelTransport transport;
  std::string kpx_addr;
  std::string base_url;
  // The login writes the session while calls of another worker may read it.
  mutable std::mutex mu;
  std::optional<KPXLoginSession> session;
};

KPXClient::KPXClient(PanelTransport transport, std::string kpx_addr, std::string base_url)
    : state_(std::make_shared<State>()) {
  state_->transport = std::move(transport);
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
  KPXLoginResponse answer;
  int status = 0;
  std::string body;
  core::Error err =
      ReadKPXAnswer(state_->transport.Login(ctx, state_->base_url + kLoginPath, login),
                    QuietInto(&answer), &status, &body);
  if (err) {
    // The panel explains a refusal in its own error form; its message is all that is kept.
    if (status != 0 && status != 204) {
      errorMessage msg;
      if (DecodeAnswer(body, &msg).ok()) {
        return core::New("KPX authentication failed: " + msg.error.message);
      }
    }
    return core::Wrap(err, "KPX authentication failed");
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
  std::vector<httpc::Cookie> out;
  for (const auto& [name, value] : state_->transport.cookies().All()) {
    out.push_back({.name = name, .value = value, .domain = "", .path = "/", .secure = false});
  }
  return out;
}

core::Error KPXClient::SetCookies(const std::vector<httpc::Cookie>& cookies) const {
  for (const httpc::Cookie& c : cookies) state_->transport.cookies().Set(c.name, c.value);
  return {};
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
                               const Target& target) const {
  core::Secret token;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->session) return kNotAuthenticated;
    token = state_->session->kpx_token;
  }
  const std::string url = state_->base_url + path;
  httpc::Request req;
  if (body) {
    // Identity-provider bodies carry client secrets: kept as a secret on their way.
    std::string text;
    try {
      text = body->dump();
    } catch (const std::exception&) {
      // The library's message may quote the offending bytes, a secret among them.
      return core::New("rest request failed: failed to marshal json request body");
    }
    req = httpc::NewSecretRequest(ctx, method, url, core::Secret(std::move(text)));
  } else {
    req = httpc::NewRequest(ctx, method, url, std::string());
  }
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json, text/plain, */*");
  req.header.Set("X-Auth-Token", token.Reveal());
  int status = 0;
  std::string answer;
  return ReadKPXAnswer(state_->transport.Send(std::move(req)), target, &status, &answer);
}

core::Result<KPXClient> NewKPXClient(std::string_view address, httpc::Client client,
                                     std::string_view port) {
  auto addr = sanitize_http_addr::SanitizeHttpAddress(address);
  if (!addr.ok()) return core::Wrap(addr.error(), "failed to sanitize KPX address");
  std::string base = *addr + ":" + std::string(port);
  return KPXClient(PanelTransport(std::move(client)), std::move(*addr), std::move(base));
}

}  // namespace kpx_client
