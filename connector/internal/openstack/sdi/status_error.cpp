/*
 * Formats the text of refusal errors and of the two re-authentication errors, and follows chains
 * of causes. kStatusForm gives every error made by NewStatusError its one-line text. Cause goes on
 * through the request error that a re-authentication error keeps but does not unwrap, while
 * InnermostCause stops at it.
 */
#include "connector/internal/openstack/sdi/status_error.h"

#include <fmt/format.h>

namespace sdi {

namespace {
constexpr size_t kBodyInText = 512;

std::string StatusText(const httperr::StatusError& e) {
  const std::string& kept = e.body();
  // A longer body is cut: a 2000-byte body gives its first 512 bytes plus "...", 515 bytes in the
  // text.
  std::string body = kept.size() > kBodyInText ? kept.substr(0, kBodyInText) + "..." : kept;
  // The identity service ends its error answers with a newline: the text of an error is one
  // line, so it goes (the kept body stays as it was read).
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ' ||
                           body.back() == '\t')) {
    body.pop_back();
  }
  return fmt::format("request {} {} answered with status {}: {}", e.method(), e.url(), e.status(),
                     body);
}

}  // namespace

const httperr::Form kStatusForm{&StatusText};

std::string AfterReauthenticationError::Text() const {
  return "request failed after re-authentication: " + request_error_.text();
}

std::string ReauthenticationFailedError::Text() const {
  return "failed to re-authenticate after 401: " + reauth_error_.text();
}

core::Error NewStatusError(std::string method, std::string url, int status, std::string body) {
  return httperr::New(kStatusForm, httperr::Exchange::Of(status, std::move(method), std::move(url),
                                                         std::move(body)));
}

// An error without a cause is returned as itself.
core::Error InnermostCause(const core::Error& err) {
  core::Error cur = err;
  while (core::Error next = cur.Unwrap()) cur = next;
  return cur;
}

core::Error Cause(const core::Error& err) {
  core::Error cur = InnermostCause(err);
  // The loop repeats because the request error inside a re-authentication error can be wrapped
  // again. Wrap(AfterReauthenticationError(Wrap(refusal))) reaches the AfterReauthenticationError
  // first, and then the refusal. For a failed re-authentication it follows the refused request,
  // not the re-authentication's own error.
  for (;;) {
    if (auto* a = dynamic_cast<const AfterReauthenticationError*>(cur.node())) {
      cur = InnermostCause(a->request_error());
    } else if (auto* r = dynamic_cast<const ReauthenticationFailedError*>(cur.node())) {
      cur = InnermostCause(r->request_error());
    } else {
      return cur;
    }
  }
}

}  // namespace sdi
