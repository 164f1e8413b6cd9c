/*
 * Turns a Call into an HTTP request of one service and checks its status. The URL is built under
 * the resource base, or taken as a peer's absolute address, and sent with the attempt's token and
 * the service's microversion headers. A 401 triggers one re-authentication through the shared
 * client state and one repeat with the fresh token, which is stored in the attempt's own token.
 * Error texts that quote a peer's URL have the tokens sent with it masked. Answers are read up to
 * kMaxAnswerBytes, and DecodeJSON turns them into JSON.
 */
#include "connector/internal/openstack/sdi/service_client.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <nlohmann/json.hpp>

#include "connector/internal/openstack/sdi/client_state.h"
#include "connector/internal/openstack/sdi/status_error.h"
#include "pkg/http/httpc/owned_response.h"
#include "pkg/http/httpc/request.h"
#include "pkg/http/httpc/secrets.h"
#include "pkg/json_converter/parse.h"
#include "pkg/urlx/redact.h"
#include "pkg/urlx/url.h"

namespace sdi {

namespace {

// Used only when a Call leaves ok empty. Get and Delete fill it by default, so this applies to
// hand-built Calls and to WithBody given an empty list. An unknown method expects 200.
std::vector<int> DefaultStatuses(const std::string& method) {
  if (method == "GET") return {200};
  if (method == "POST" || method == "PUT") return {201, 202};
  if (method == "PATCH") return {200, 202, 204};
  if (method == "DELETE") return {202, 204};
  if (method == "HEAD") return {204};
  return {200};
}

bool Accepted(const Call& call, int status) {
  // For example a POST with an empty ok accepts 201 and 202 but refuses 200.
  const std::vector<int> ok = call.ok.empty() ? DefaultStatuses(call.method) : call.ok;
  return std::find(ok.begin(), ok.end(), status) != ok.end();
}

// The forms of `tokens` that a peer may echo, as a request's own credentials are masked
// (httpc::SentSecrets), whatever their length.
std::vector<std::string> TokenForms(std::initializer_list<std::string_view> tokens) {
  std::vector<std::string> secrets;
  for (std::string_view token : tokens) {
    // An empty token yields no forms.
    if (token.empty()) continue;
    // A throwaway request carrying the token is passed to SentSecrets, so the forms match exactly
    // what the request layer masks for that header.
    httpc::Request sent;
    sent.header.Set("X-Auth-Token", std::string(token));
    for (std::string& s : httpc::SentSecrets(sent)) secrets.push_back(std::move(s));
  }
  return secrets;
}

// `url` as a status error shows it: a peer's address (Call::url) with the tokens it was sent
// with masked.
std::string ShownURL(const Call& call, const std::string& url,
                     std::initializer_list<std::string_view> tokens) {
  // Only peer-named addresses are masked; a URL built from the resource base is shown as it is.
  if (call.url.empty()) return url;
  return httpc::MaskSecrets(urlx::Redacted(url), TokenForms(tokens));
}

}  // namespace

Call Call::Get(std::vector<std::string> path, std::vector<int> ok) {
  Call c;
  c.method = "GET";
  c.path = std::move(path);
  c.ok = std::move(ok);
  return c;
}

Call Call::Delete(std::vector<std::string> path, std::vector<int> ok) {
  Call c;
  c.method = "DELETE";
  c.path = std::move(path);
  c.ok = std::move(ok);
  // A refused DELETE answer is still read by Send for the error text; only accepted ones are
  // drained.
  c.discard_answer = true;
  return c;
}

Call Call::WithBody(std::string method, std::vector<std::string> path, const nlohmann::json& body,
                    std::vector<int> ok) {
  Call c;
  c.method = std::move(method);
  c.path = std::move(path);
  // The body is serialised once here, so a repeat after re-authentication sends the same text.
  c.json = body.dump();
  c.ok = std::move(ok);
  return c;
}

core::Result<nlohmann::json> DecodeJSON(std::string_view body) {
  // An empty body reads as JSON null rather than as a parse error, which covers 204 answers.
  if (body.empty()) return nlohmann::json();
  return json_converter::Parse(body, {.max_bytes = kMaxAnswerBytes});
}

core::Result<std::string> ServiceClient::URL(const std::vector<std::string>& segments) const {
  // The base is parsed on every call; a malformed one fails each URL with the parse error wrapped.
  auto base = urlx::Parse(resource_base_);
  if (!base.ok()) return core::Wrap(base.error(), "failed to parse service address");
  if (segments.empty()) return base->String();
  auto joined = urlx::JoinSegments(*base, segments);
  if (!joined.ok()) return joined.error();
  return joined->String();
}

core::Result<Answer> ServiceClient::Send(const std::string& url, const Call& call,
                                         const std::string& token) const {
  // A default-constructed client has no state and fails here.
  if (!state_) return core::New("service client has no OpenStack client");
  httpc::Request req;
  // A streamed body is sent as given, with its own content type if set. Otherwise the JSON text,
  // or an empty body when there is none, is sent, with the JSON content type only when a body
  // exists.
  if (call.stream) {
    req = httpc::NewStreamingRequest(ctx_, call.method, url, call.stream, call.stream_length);
    if (!call.stream_content_type.empty()) {
      req.header.Set("Content-Type", call.stream_content_type);
    }
  } else {
    req = httpc::NewRequest(ctx_, call.method, url, call.json.value_or(std::string()));
    if (call.json) req.header.Set("Content-Type", "application/json");
  }
  req.header.Set("Accept", "application/json");
  if (!token.empty()) req.header.Set("X-Auth-Token", token);
  // Sending the same token as the subject makes the service validate the token the client itself
  // uses.
  if (call.subject_is_own_token && !token.empty()) req.header.Set("X-Subject-Token", token);
  // For compute with microversion 2.70 this sets X-OpenStack-Nova-API-Version: 2.70 and
  // OpenStack-API-Version: compute 2.70; other services get only the second.
  if (!microversion_.empty() && !api_service_.empty()) {
    if (api_service_ == "compute") req.header.Set("X-OpenStack-Nova-API-Version", microversion_);
    req.header.Set("OpenStack-API-Version", api_service_ + " " + microversion_);
  }
  // The call's own headers are set last, so they replace any header of the same name set above.
  for (const auto& [k, v] : call.header.fields()) req.header.Set(k, v);
  // Marks the request as going to a peer-named address when the Call gave an absolute URL.
  req.url_from_peer = !call.url.empty();
  auto resp = state_->http().Do(req);
  if (!resp.ok()) return resp.error();
  const httpc::OwnedResponse owned(std::move(*resp));
  httpc::Response& r = *owned;
  Answer a{r.status, r.header, {}};
  // Drains only on an accepted status; a refused answer is always read, so its text can go into
  // the status error.
  if (call.discard_answer && Accepted(call, r.status)) {
    core::Error err = httpc::Drain(*r.body);
    if (err) return core::Wrap(err, "failed to read answer");
    return a;
  }
  // More than kMaxAnswerBytes fails the request instead of truncating it.
  auto text = httpc::ReadAllLimited(*r.body, kMaxAnswerBytes);
  if (!text.ok()) return core::Wrap(text.error(), "failed to read answer");
  a.body = std::move(*text);
  return a;
}

std::string ServiceClient::MaskPeerText(std::string text) const {
  // Masks the token this attempt holds now, which after a re-authentication is the fresh one.
  const TokenSnapshot now = token_ ? token_->Get() : TokenSnapshot{};
  return httpc::MaskSecrets(std::move(text), TokenForms({now.token.Reveal()}));
}

std::string ServiceClient::ShownPeerURL(const std::string& url) const {
  return MaskPeerText(urlx::Redacted(url));
}

core::Result<Answer> ServiceClient::Do(const Call& call) const {
  std::string url = call.url;
  if (url.empty()) {
    auto u = URL(call.path);
    if (!u.ok()) return u.error();
    url = std::move(*u);
    // The query is added only to a URL built from the path; a peer's URL is used exactly as given.
    if (!call.query.empty()) url += "?" + call.query.Encode();
  }
  // The snapshot's gen records which token generation was used, so Reauthenticate can tell whether
  // another attempt already replaced that token.
  TokenSnapshot used = token_ ? token_->Get() : TokenSnapshot{};
  auto first = Send(url, call, used.token.Reveal());
  if (!first.ok()) return first.error();
  if (Accepted(call, first->status)) return first;
  // The refusal is built before any re-authentication, so the original 401 is kept as the cause if
  // that fails.
  core::Error refused = NewStatusError(call.method, ShownURL(call, url, {used.token.Reveal()}),
                                       first->status, std::move(first->body));
  // Only a 401 with a state that can re-authenticate and an attempt token goes on; any other
  // refusal is returned as it is.
  if (first->status != 401 || !state_ || !state_->CanReauthenticate() || !token_) return refused;
  TokenSnapshot fresh;
  if (core::Error err = state_->Reauthenticate(ctx_, used.gen, &fresh)) {
    return core::Make<ReauthenticationFailedError>(refused, err);
  }
  // Stored in the attempt's token, so later calls of the same attempt, and MaskPeerText, use the
  // fresh token.
  token_->Set(fresh);
  // A streamed body was used up by the refused request: the repeat is left to the runner.
  if (call.stream) return core::Make<AfterReauthenticationError>(refused);
  // The repeat uses the same URL and Call; any failure of it, in transport or status, is marked as
  // coming after re-authentication.
  auto again = Send(url, call, fresh.token.Reveal());
  if (!again.ok()) return core::Make<AfterReauthenticationError>(again.error());
  if (!Accepted(call, again->status)) {
    return core::Make<AfterReauthenticationError>(NewStatusError(
        call.method, ShownURL(call, url, {used.token.Reveal(), fresh.token.Reveal()}),
        again->status, std::move(again->body)));
  }
  return again;
}

core::Result<nlohmann::json> ServiceClient::DoJSON(const Call& call) const {
  auto a = Do(call);
  if (!a.ok()) return a.error();
  auto j = DecodeJSON(a->body);
  if (!j.ok()) return core::Wrap(j.error(), "failed to decode answer");
  return j;
}

}  // namespace sdi
