// The status code of a reply of the simple client family, and the error that carries a status
// together with its cause.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/core/error.h"

namespace http_client {

using StatusCode = int64_t;

// True for 200 to 299.
bool IsSuccess(StatusCode code);

// "status code returned <code>: <cause>"; the cause (for example the service's error record)
// stays open for walking the chain.
class HTTPError final : public core::ErrorNode {
 public:
  HTTPError(StatusCode code, core::Error err) : code_(code), err_(std::move(err)) {}
  std::string Text() const override;
  core::Error Unwrap() const override { return err_; }
  StatusCode code() const { return code_; }
  const core::Error& err() const { return err_; }

 private:
  StatusCode code_;
  core::Error err_;
};

// An HTTPError with `code` over `cause`.
core::Error WrapError(StatusCode code, core::Error cause);

}  // namespace http_client
