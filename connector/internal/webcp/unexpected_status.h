// The error of a panel answer whose status the operation had no handler for. Its text names
// the request and the status; its detailed form (the one logged beside it) adds the start of
// the answer's body.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/core/detailed_error.h"
#include "pkg/core/error.h"
#include "pkg/http/httpc/request.h"

namespace webcp {

// The most bytes of an answer's body kept in an error.
inline constexpr size_t kMaxErrorBodyBytes = 1048576;

class unexpectedStatusError final : public core::ErrorNode, public core::DetailedError {
 public:
  unexpectedStatusError(int status_code, std::string method, std::string url, std::string body)
      : status_code_(status_code),
        method_(std::move(method)),
        url_(std::move(url)),
        body_(std::move(body)) {}

  // "webcp: request <method> <url> failed with status <status>".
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

// The default status handler of every panel operation: an unexpectedStatusError for the
// answer's request with the first kMaxErrorBodyBytes of its body, carrying the call stack.
core::Error unexpectedStatus(httpc::Response& resp);

// True when the causes of `err` (joined errors included) hold an unexpectedStatusError with
// status 404.
bool IsNotFoundError(const core::Error& err);

}  // namespace webcp
