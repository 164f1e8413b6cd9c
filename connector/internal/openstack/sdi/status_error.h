// The errors of OpenStack requests: a refusal with its status and answer, and the two errors
// of a request refused with 401 (the repeat after a re-authentication failed, or the
// re-authentication itself failed). Cause finds the refusal behind any of them.
#pragma once

#include <string>

#include "pkg/core/error.h"
#include "pkg/http/httperr/httperr.h"

namespace sdi {

// An answer whose status the request did not accept is an httperr::StatusError of this form:
// "request <method> <url> answered with status <status>: <body, cut at 512 bytes>", without
// the body's trailing white space. The error keeps the answer's body as read (up to
// httperr::kMaxBodyExcerpt bytes).
extern const httperr::Form kStatusForm;

// A request refused with 401 was repeated after a re-authentication and failed again. The
// repeat's error is kept but not unwrapped: the failure as a whole carries no status of its
// own, so the runner retries it.
class AfterReauthenticationError final : public core::ErrorNode {
 public:
  explicit AfterReauthenticationError(core::Error request_error)
      : request_error_(std::move(request_error)) {}
  std::string Text() const override;
  const core::Error& request_error() const { return request_error_; }

 private:
  core::Error request_error_;
};

// A request was refused with 401 and the re-authentication failed. Keeps the refusal and the
// re-authentication's error; neither is unwrapped (see AfterReauthenticationError).
class ReauthenticationFailedError final : public core::ErrorNode {
 public:
  ReauthenticationFailedError(core::Error request_error, core::Error reauth_error)
      : request_error_(std::move(request_error)), reauth_error_(std::move(reauth_error)) {}
  std::string Text() const override;
  const core::Error& request_error() const { return request_error_; }
  const core::Error& reauth_error() const { return reauth_error_; }

 private:
  core::Error request_error_;
  core::Error reauth_error_;
};

core::Error NewStatusError(std::string method, std::string url, int status, std::string body);

// The innermost cause of `err`: its chain of causes followed to the end, and on through the
// request error that either re-authentication error carries. Empty for no error. The status
// of the refusal behind `err` is httperr::StatusOf(Cause(err)); 0 when the cause is no refusal.
core::Error Cause(const core::Error& err);

// The innermost cause along the plain chain of causes only (the re-authentication errors end
// it): what the runner classifies.
core::Error InnermostCause(const core::Error& err);

}  // namespace sdi
