// The error of an answer whose status the account-server client did not expect. Its text names
// the request and the status; its detailed form (the one logged beside it) adds the start of
// the answer's body.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/core/detailed_error.h"
#include "pkg/core/error.h"
#include "pkg/http/httpc/request.h"

namespace common {

// The most bytes of an answer's body that the error keeps.
inline constexpr size_t kMaxBodyBytes = 1048576;

class UnexpectedStatusError final : public core::ErrorNode, public core::DetailedError {
 public:
  UnexpectedStatusError(int status_code, std::string method, std::string url, std::string body)
      : status_code_(status_code),
        method_(std::move(method)),
        url_(std::move(url)),
        body_(std::move(body)) {}

  // "request <method> <url> failed with unexpected status: <status>".
  std::string Text() const override;
  // The text, ", body: " and the body quoted.
  std::string DetailedText() const override;

  int status_code() const { return status_code_; }
  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const std::string& body() const { return body_; }

 private:
  int status_code_;
  std::string method_;
  std::string url_;
  std::string body_;
};

// The error for answer `resp` to `req`, with at most the first kMaxBodyBytes of its body; a
// read error ends the body where it happened.
core::Error NewUnexpectedStatusError(const httpc::Request& req, httpc::Response& resp);

// NewUnexpectedStatusError for the request `resp` answers, with the call stack of the caller.
core::Error UnexpectedStatus(httpc::Response& resp);

}  // namespace common
