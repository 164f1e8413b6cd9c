/*
 * Performs the client-credentials token request. The request is encoded as a form and posted, with
 * a fresh request ID, to the token path under the datacenter URL, and the body is read up to a
 * size limit. A 200 answer is decoded as JSON into the access token and an optional lifetime. The
 * lifetime only sets how long the token stays masked after it is dropped.
 */
#include "pkg/token/token_request.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "pkg/core/held_secrets.h"
#include "pkg/errorx/errorx.h"
#include "pkg/http/httpc/mwreqid/mwreqid.h"
#include "pkg/http/httpc/owned_response.h"
#include "pkg/jsonrec/if_readable.h"
#include "pkg/jsonrec/text.h"
#include "pkg/strx/strx.h"
#include "pkg/urlx/path.h"
#include "pkg/urlx/query.h"
#include "pkg/urlx/redact.h"

namespace token {

namespace {

// Of the token answer the token is read, and its lifetime only for how long the token stays
// masked in peers' texts once dropped: a token is used until the cloud refuses it.
struct TokenAnswer {
  core::Secret access_token;
  // As the tests show, a non-numeric lifetime such as "soon" still decodes, and the token is then
  // treated as having no lifetime.
  std::optional<int64_t> expires_in;  // seconds
};

constexpr auto JsonFields(jsonrec::Tag<TokenAnswer>) {
  return jsonrec::Fields(
      jsonrec::Optional("access_token", &TokenAnswer::access_token),
      jsonrec::Optional("expires_in", &TokenAnswer::expires_in).With(jsonrec::IfReadable{}));
}

}  // namespace

std::string EncodeTokenForm(const TokenRequest& req) {
  urlx::Values form;
  form.Set("grant_type", "client_credentials");
  form.Set("client_id", req.client_id);
  form.Set("client_secret", req.client_secret.Reveal());
  if (!req.scope.empty()) form.Set("scope", req.scope);
  return form.Encode();
}

urlx::URL TokenURL(const urlx::URL& dc) {
  urlx::URL u = dc;
  // An empty path becomes "/", so the token path is "/qh/idp/token"; a path "/base" gives
  // "/base/qh/idp/token".
  std::string base = dc.path.empty() ? "/" : dc.path;
  u.path = urlx::JoinPath({base, "qh/idp/token"});
  // The datacenter URL's query, bare trailing "?" and fragment are dropped, so only the token path
  // is posted to.
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  return u;
}

core::Result<core::Secret> RequestToken(const core::Context& ctx, const httpc::Client& client,
                                        const urlx::URL& dc, const TokenRequest& req) {
  const std::string url = TokenURL(dc).String();
  httpc::Request r = httpc::NewRequest(ctx, "POST", url, EncodeTokenForm(req));
  r.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  r.header.Set("X-Request-ID", mwreqid::NewRequestID());

  auto sent = client.Do(r);
  if (!sent.ok()) return errorx::WithStack(sent.error());
  const httpc::OwnedResponse resp(std::move(*sent));
  // At most kMaxTokenResponseBytes are read; a read error is returned with a stack.
  auto body = httpc::ReadAllLimited(*resp->body, kMaxTokenResponseBytes);
  if (!body.ok()) return errorx::WithStack(body.error());

  // Any status but 200 fails; the message shows the URL only in redacted form and quotes the code,
  // e.g. "401".
  if (resp->status != 200) {
    return core::New(fmt::format("POST {}: bad response status code {}", urlx::Redacted(url),
                                 strx::Quote(std::to_string(resp->status))));
  }
  auto answer = jsonrec::DecodeText<TokenAnswer>(*body);
  if (!answer.ok()) return core::Wrap(answer.error(), "failed to unmarshal json response");
  if (answer->access_token.empty()) return core::New("token response holds no access token");
  // A negative lifetime is ignored. A lifetime of 0 masks only until now, so forgetting expired
  // secrets unmasks the token at once, as the 0 s test case shows.
  if (answer->expires_in && *answer->expires_in >= 0) {
    core::MaskDroppedUntil(answer->access_token, std::chrono::system_clock::now() +
                                                     std::chrono::seconds(*answer->expires_in));
  }
  return std::move(answer->access_token);
}

}  // namespace token
