#include "pkg/korvane/backup_account_server/backup_account_server.h"

#include <fmt/format.h>

#include <chrono>

#include "pkg/clients/html_form_client/html_form_client.h"
#include "pkg/clients/json_client/decode.h"
#include "pkg/clients/rest_client/rest_client.h"
#include "pkg/clients/rest_client/target.h"
#include "pkg/core/held_secrets.h"

namespace backup_account_server {

const core::Error kNoAccessToken = core::New("token response holds no access token");

namespace {

// The error of a reply other than 200 from the identity provider: its TokenError under the
// status, or why the body is none.
core::Error ReplyError(const http_client::Response& resp) {
  TokenError token_error;
  if (core::Error err = json_client::Decode(resp.body, &token_error)) {
    return http_client::WrapError(resp.status, core::Wrap(err, "error parsing failed"));
  }
  return core::Wrap(http_client::WrapError(resp.status, core::Make<TokenError>(token_error)),
                    "request failed");
}

// One form exchange whose 200 reply decodes into T.
template <class T>
core::Result<T> Exchange(const html_form_client::Client& form, const core::Context& ctx,
                         std::string url, urlx::Values values) {
  html_form_client::Request req;
  req.context = ctx;
  req.method = "POST";
  req.url = std::move(url);
  req.values = std::move(values);
  auto r = form.Do(req);
  if (!r.ok()) return r.error();
  if (r->status != 200) return ReplyError(*r);
  T out{};
  if (core::Error err = json_client::Decode(r->body, &out)) {
    return core::Wrap(err, "failed to parse response body");
  }
  return out;
}

class HTTPClient final : public BackupAccountServer {
 public:
  HTTPClient(std::string base_url, http_client::ClientPtr client, clocking::Clock* clock)
      : clock_(clock),
        base_(std::move(base_url)),
        base_v2_(base_ + "/api/2"),
        rest_(rest_client::New(json_client::New(client))),
        form_(html_form_client::New(client)) {}

  core::Result<DeviceAuthorizationInfo> DeviceAuthorization(
      const core::Context& ctx, const std::string& client_id, const std::string& display_name,
      const std::string& scope) const override {
    urlx::Values values;
    values.Set("client_id", client_id);
    values.Set("display_name", display_name);
    values.Set("scope", scope);
    auto r = Exchange<DeviceAuthorizationInfo>(*form_, ctx, base_ + "/qh/idp/device_authorization",
                                               std::move(values));
    if (!r.ok()) return core::Wrap(r.error(), "device authorization failed");
    return r;
  }

  core::Result<AccessToken> GetToken(const core::Context& ctx,
                                     const Credentials& credentials) const override {
    auto r = Exchange<AccessToken>(*form_, ctx, base_ + "/qh/idp/token", credentials.ToUrlValues());
    // A 200 without a token would go out as an empty bearer token: the answer is refused here.
    if (r.ok() && r->access_token.empty()) r = kNoAccessToken;
    if (!r.ok()) {
      return core::Wrap(r.error(),
                        fmt::format("getting token for {} failed", credentials.ToPrintableName()));
    }
    // A token is valid at the identity provider for the lifetime its answer states, and no
    // longer: it stays masked in peers' texts until then once dropped. (A lifetime of 0 is
    // also what an answer without one decodes to: such a token keeps the default.)
    if (r->expires_in > 0) {
      core::MaskDroppedUntil(r->access_token, clock_->Now() + std::chrono::seconds(r->expires_in));
    }
    return r;
  }

  core::Result<account_servers_users::User> GetUser(const core::Context& ctx,
                                                    const uuidx::UUID& id) const override {
    rest_client::Request req;
    req.context = ctx;
    req.method = "GET";
    req.url = base_v2_ + "/users/" + id.String();
    account_servers_users::User user;
    auto out = rest_->Do(req, rest_client::Into(&user));
    if (out.err) return core::Wrap(out.err, fmt::format("get user id {} failed", id.String()));
    return user;
  }

 private:
  clocking::Clock* clock_;
  std::string base_;
  std::string base_v2_;
  rest_client::ClientPtr rest_;
  html_form_client::ClientPtr form_;
};

}  // namespace

BackupAccountServerPtr NewHTTPClient(std::string base_url, http_client::ClientPtr client,
                                     clocking::Clock* clock) {
  return std::make_shared<HTTPClient>(std::move(base_url), std::move(client), clock);
}

}  // namespace backup_account_server
