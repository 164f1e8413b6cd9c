/*
 * Wraps a sender so that each call writes a "send request" entry before passing the request on and
 * a "got response" entry after it, both at one level read per call. When the logger has that level
 * off, nothing is logged, read or copied. The request id comes from the context, then the
 * X-Request-ID header, and is otherwise freshly made. A body that is shown is read whole and
 * replaced by an in-memory copy, so the next stage and the caller still see every byte. Sensitive
 * headers are masked, and response headers and bodies are masked against the secrets the request
 * sent.
 */
#include "pkg/http/httpc/mwlogf/mwlogf.h"

#include <chrono>
#include <map>
#include <optional>

#include "pkg/context/ctxreqid/ctxreqid.h"
#include "pkg/http/httpc/mwreqid/mwreqid.h"
#include "pkg/http/httpc/secrets.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"
#include "pkg/urlx/redact.h"

namespace mwlogf {

namespace {

// Replaces the whole value of a sensitive header.
constexpr const char* kMask = "***";

// Reads a body whole and gives back an in-memory copy for the stages after the log.
core::Result<std::string> ReadBody(httpc::BodyPtr& body) {
  auto data = httpc::ReadAll(*body);
  // The body is closed whether the read succeeds or fails.
  ignoring::Drop(body->Close(), "read to its end or failed: the read's error is the one kept");
  // On failure the caller's pointer still holds the original, now closed body.
  if (!data.ok()) return data.error();
  // The caller's pointer now holds the same bytes, so later stages can read what this one
  // consumed.
  body = httpc::MakeBytesBody(*data);
  return data;
}

}  // namespace

Options Options::WithDefaults() const {
  // Works on a copy: callbacks already set are kept and only empty ones are filled.
  Options o = *this;
  if (!o.level) o.level = LoggingLevel(logcore::Level::kInfo);
  if (!o.url_hook) o.url_hook = [](const std::string& u) { return u; };
  if (!o.need_request_body) o.need_request_body = NoRequestBody;
  if (!o.need_response_body) o.need_response_body = NoResponseBody;
  if (!o.need_request_headers) o.need_request_headers = [](const httpc::Request&) { return false; };
  if (!o.need_response_headers)
    o.need_response_headers = [](const httpc::Response&) { return false; };
  if (!o.additional_response_log_fields) {
    o.additional_response_log_fields = [](const httpc::Response&) {
      return std::vector<logcore::Field>{};
    };
  }
  return o;
}

std::function<logcore::Level()> LoggingLevel(logcore::Level level) {
  return [level] { return level; };
}
bool NoRequestBody(const httpc::Request&) { return false; }
bool NoResponseBody(const httpc::Response&) { return false; }

std::function<bool(const httpc::Request&)> FilterRequestByContentLength(int64_t limit) {
  return [limit](const httpc::Request& r) {
    // A zero length counts only when there is no body at all; a zero length with a body is
    // rejected.
    if (r.content_length == 0) return r.body == nullptr;
    // Negative lengths are rejected. Example: limit 1024 accepts 500 and rejects -1 and 2048.
    return r.content_length > 0 && r.content_length <= limit;
  };
}

std::function<bool(const httpc::Response&)> FilterResponseByContentLength(int64_t limit) {
  return [limit](const httpc::Response& r) {
    // Unlike the request filter, zero is accepted here even when a body is present.
    return r.content_length >= 0 && r.content_length <= limit;
  };
}

bool IsSensitiveHeader(const std::string& name) {
  for (const char* s : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie",
                        "X-Auth-Token", "X-Subject-Token"}) {
    if (strx::EqualFold(name, s)) return true;
  }
  return false;
}

logcore::Field HeadersField(const httpc::Header& header, const std::vector<std::string>* echoed) {
  logcore::Object obj;
  // Maps each lower-cased name to its slot in obj. Example: "Accept: a" then "accept: b" gives one
  // field "Accept" with ["a","b"], under the first spelling seen and in first-seen order.
  std::map<std::string, size_t> index;
  for (const auto& [k, v] : header.fields()) {
    std::string key = strx::ToLower(k);
    auto it = index.find(key);
    std::string value = v;
    // A sensitive value is masked entirely; other values are masked against `echoed` only when it
    // is given.
    if (IsSensitiveHeader(k)) {
      value = kMask;
    } else if (echoed != nullptr) {
      value = httpc::MaskSecrets(v, *echoed);
    }
    if (it == index.end()) {
      index[key] = obj.size();
      obj.push_back(logcore::Strs(k, {value}));
    } else {
      // Relies on the field built by Strs holding a StringList.
      std::get<logcore::StringList>(obj[it->second].value).push_back(value);
    }
  }
  return logcore::Obj("headers", std::move(obj));
}

bool MayCarryCredentials(const std::string& content_type, const std::string& body) {
  // A form content type is enough on its own, whatever the body holds.
  if (strx::ToLower(content_type).find("application/x-www-form-urlencoded") != std::string::npos) {
    return true;
  }
  // Lower-casing lets "adminPass" match "adminpass" and "Credentials" match "credential".
  std::string low = strx::ToLower(body);
  // "adminpass" and "user_data": a server's admin password and its first-boot data, which
  // can hold keys and password hashes.
  for (const char* w : {"password", "secret", "token", "credential", "adminpass", "user_data"}) {
    if (low.find(w) != std::string::npos) return true;
  }
  return false;
}

httpc::MiddlewareFunc New(Options options) {
  // Defaults are filled once, when the middleware is built, and shared by every call.
  Options o = options.WithDefaults();
  return [o](httpc::Sender next) -> httpc::Sender {
    return [o, next](const httpc::Request& req) -> core::Result<httpc::ResponsePtr> {
      // The request is copied only when its body is read here to be shown: the copy then
      // carries the bytes read instead of the spent body.
      std::optional<httpc::Request> with_read_body;
      logcore::Logger log = logcore::FromContext(req.ctx).Named("rt");
      std::string id = ctxreqid::FromContext(req.ctx);
      std::string id_key = "request-id";
      if (id.empty()) id = req.header.Get("X-Request-ID");
      // Neither the context nor the header carries an id, so the fresh one is logged under a
      // different key.
      if (id.empty()) {
        id = mwreqid::NewRequestID();
        id_key = "internal-id";
      }
      log = log.With({logcore::Str(id_key, id)});
      // Read once, so both entries of the call use the same level.
      const logcore::Level level = o.level();
      const bool enabled = log.Enabled(level);

      if (enabled) {
        std::string url = urlx::Redacted(o.url_hook(req.url));
        // A URL that came from the peer may carry secrets this request sends, so those are masked
        // in it.
        if (req.url_from_peer) url = httpc::MaskSecrets(std::move(url), httpc::SentSecrets(req));
        std::vector<logcore::Field> fields{logcore::Str("method", req.method),
                                           logcore::Str("url", std::move(url))};
        if (o.need_request_headers(req)) fields.push_back(HeadersField(req.header));
        // A secret body is never shown, so it is not read (read, it would leave plain copies).
        if (req.body && !req.secret_body && o.need_request_body(req)) {
          core::Result<std::string> data = std::string();
          // With get_body the original req.body is left unread; a fresh copy is read, and its
          // bytes travel in the copied request.
          if (req.get_body) {
            auto copy = req.get_body();
            if (!copy.ok()) {
              data = copy.error();
            } else {
              data = ReadBody(*copy);
              if (data.ok()) {
                with_read_body = req;
                with_read_body->body = httpc::MakeBytesBody(*data);
              }
            }
          } else {
            with_read_body = req;
            // Without get_body, the request's own body is consumed and replaced by its bytes in
            // the copy.
            data = ReadBody(with_read_body->body);
          }
          if (!data.ok()) {
            // On a read failure next is never called, and the original body is closed before the
            // error is returned.
            ignoring::Drop(req.body->Close(), "the request fails with the read's error");
            return core::Wrap(data.error(), "failed to read body of request " + strx::Quote(id));
          }
          // A body that may carry credentials was still read and is still sent; only the log field
          // is left out.
          if (!MayCarryCredentials(req.header.Get("Content-Type"), *data)) {
            fields.push_back(logcore::Str(
                "body", httpc::MaskSecrets(*data, httpc::SentSecrets(*with_read_body))));
          }
        }
        log.Log(level, "send request", std::move(fields));
      }

      // The request carrying the read bytes, when there is one, is what next receives.
      const httpc::Request& sent = with_read_body ? *with_read_body : req;
      auto start = std::chrono::steady_clock::now();
      auto r = next(sent);
      if (!r.ok()) {
        return core::Wrap(r.error(), "failed to roundtrip request " + strx::Quote(id));
      }
      // Logging is off: the response is returned untouched.
      if (!enabled) return r;
      httpc::ResponsePtr resp = httpc::Unshared(std::move(*r));
      std::vector<logcore::Field> fields{
          logcore::Int("status-code", resp->status),
          logcore::Dur("duration", std::chrono::steady_clock::now() - start)};
      std::optional<std::vector<std::string>> sent_secrets;
      // The sent secrets are computed at most once, and only when headers or a body need masking.
      auto sent_secrets_of = [&]() -> const std::vector<std::string>& {
        if (!sent_secrets) sent_secrets = httpc::SentSecrets(sent);
        return *sent_secrets;
      };
      if (o.need_response_headers(*resp)) {
        // A server may echo a header it was sent, or a secret of another call.
        fields.push_back(HeadersField(resp->header, &sent_secrets_of()));
      }
      // Extra fields go after the headers and before the body.
      for (auto& f : o.additional_response_log_fields(*resp)) fields.push_back(std::move(f));
      if (o.need_response_body(*resp)) {
        auto data = ReadBody(resp->body);
        if (!data.ok()) {
          // ReadBody has already closed the response body.
          return core::Wrap(data.error(), "failed to read body of response " + strx::Quote(id));
        }
        if (!MayCarryCredentials(resp->header.Get("Content-Type"), *data)) {
          // A server may echo what it was sent: nothing the request carried as a secret is
          // written, whatever words surround it.
          fields.push_back(logcore::Str("body", httpc::MaskSecrets(*data, sent_secrets_of())));
        }
      }
      log.Log(level, "got response", std::move(fields));
      // When its body was read, the response returned holds the in-memory copy.
      return resp;
    };
  };
}

}  // namespace mwlogf
