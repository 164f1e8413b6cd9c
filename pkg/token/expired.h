// ExpiredError: the answer of a token's user that the token was refused and must not be used
// again. Only an expired error at the top is recognised; one wrapped in another error is not.
#pragma once

#include "pkg/core/error.h"

namespace token {

class ExpiredError final : public core::ErrorNode {
 public:
  explicit ExpiredError(core::Error cause) : cause_(std::move(cause)) {}
  // "token.expired", or "token.expired: <cause>".
  std::string Text() const override;
  core::Error Unwrap() const override { return cause_; }
  const core::Error& cause() const { return cause_; }

 private:
  core::Error cause_;
};

// An ExpiredError over `cause`.
core::Error HintExpired(core::Error cause);
// True only when `err` itself is an ExpiredError.
bool IsExpired(const core::Error& err);
// The cause inside an ExpiredError; any other error unchanged.
core::Error Cause(const core::Error& err);

}  // namespace token
