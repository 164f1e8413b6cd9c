#include "connector/internal/webcp/login.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/http/httpc/body.h"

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

core::Result<std::string> encodeLoginRequest(const kpx_client::KPXLoginRequest& req) {
  kpx_client::KPXLoginRequest sent = req;
  if (sent.domain && sent.domain->empty()) sent.domain.reset();
  if (sent.project && sent.project->empty()) sent.project.reset();
  try {
    nlohmann::ordered_json j = sent;
    return j.dump();
  } catch (const std::exception&) {
    // The library's message may quote the offending bytes; it stays out of the error.
    return core::New("failed to marshal login request: invalid text in the login body");
  }
}

core::Result<core::Secret> login(const core::Context& ctx, const httpc::Client& client,
                                 const std::string& url, const kpx_client::KPXLoginRequest& body,
                                 cookieStore& cookies) {
  auto encoded = encodeLoginRequest(body);
  if (!encoded.ok()) return encoded.error();
  httpc::Request req = httpc::NewRequest(ctx, "POST", url, std::move(*encoded));
  req.header.Set("Content-Type", "application/json");
  kpx_client::SetPanelHeaders(req.header);
  if (std::string sent = cookies.HeaderValue(); !sent.empty()) req.header.Set("Cookie", sent);

  auto resp = client.Do(req);
  if (!resp.ok()) return core::Wrap(resp.error(), "login request failed");
  httpc::Response& answer = **resp;
  struct Closer {
    httpc::Response& r;
    ~Closer() { (void)r.body->Close(); }  // nothing to act on: the outcome is decided
  } closer{answer};

  // Every answer's cookies are kept, a refusal's too, as a browser's cookie jar would.
  cookies.Take(answer.header);
  if (answer.status != 200) {
    return httperr::New(kLoginStatusForm, httperr::ExchangeOf(answer));
  }
  std::string session = cookies.Get(kpx_client::kSessionCookie);
  if (session.empty())
    return core::New(fmt::format("{} cookie not found after login", kpx_client::kSessionCookie));
  return core::Secret(std::move(session));
}

}  // namespace webcp
