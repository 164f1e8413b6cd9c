#include "connector/internal/webcp/login.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/http/httpc/body.h"
#include "pkg/http/httpc/owned_response.h"
#include "pkg/json_converter/quote.h"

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

core::Result<core::Secret> encodeLoginRequest(const kpx_client::KPXLoginRequest& req) {
  const core::Error invalid =
      core::New("failed to marshal login request: invalid text in the login body");
  std::string head, tail;
  try {
    // The members around the password, as the JSON library writes them; an empty domain or
    // project is left out as an absent one.
    head = "{\"username\":" + nlohmann::json(req.username).dump() + ",\"password\":";
    if (req.domain && !req.domain->empty())
      tail += ",\"domain\":" + nlohmann::json(*req.domain).dump();
    if (req.project && !req.project->empty())
      tail += ",\"project\":" + nlohmann::json(*req.project).dump();
    tail += "}";
  } catch (const std::exception&) {
    // The library's message may quote the offending bytes; it stays out of the error.
    return invalid;
  }
  auto body = json_converter::SecretWithQuoted(head, req.password.Reveal(), tail);
  if (!body) return invalid;
  return std::move(*body);
}

core::Result<core::Secret> login(const core::Context& ctx, const httpc::Client& client,
                                 const std::string& url, const kpx_client::KPXLoginRequest& body,
                                 cookieStore& cookies) {
  auto encoded = encodeLoginRequest(body);
  if (!encoded.ok()) return encoded.error();
  httpc::Request req = httpc::NewSecretRequest(ctx, "POST", url, std::move(*encoded));
  req.header.Set("Content-Type", "application/json");
  kpx_client::SetPanelHeaders(req.header);
  if (std::string sent = cookies.HeaderValue(); !sent.empty()) req.header.Set("Cookie", sent);

  auto resp = client.Do(req);
  if (!resp.ok()) return core::Wrap(resp.error(), "login request failed");
  const httpc::OwnedResponse owned(std::move(*resp));
  httpc::Response& answer = *owned;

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
