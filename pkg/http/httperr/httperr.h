// Errors for HTTP statuses a caller did not expect.
#pragma once

#include <string>

#include "pkg/core/error.h"

namespace httperr {

// "unexpected http status <status>".
class UnexpectedStatusError final : public core::ErrorNode {
 public:
  explicit UnexpectedStatusError(int status) : status_(status) {}
  std::string Text() const override;
  int status() const { return status_; }

 private:
  int status_;
};

// "http status <status>: <cause>", with the cause (for example the domain error the server
// answered with) open for walking the chain.
class WrappedError final : public core::ErrorNode {
 public:
  WrappedError(int status, core::Error cause) : status_(status), cause_(std::move(cause)) {}
  std::string Text() const override;
  core::Error Unwrap() const override { return cause_; }
  int status() const { return status_; }

 private:
  int status_;
  core::Error cause_;
};

core::Error UnexpectedStatus(int status);
core::Error Wrap(int status, core::Error cause);

// Matching by value: an unexpected-status error matches one with the same status; a wrapped
// error matches one with the same status whose cause matches (by identity, or by these rules).
// Walks the chain of `err`.
bool Is(const core::Error& err, const core::Error& target);

// The status of the first status error in the chain; 0 when there is none.
int StatusOf(const core::Error& err);

}  // namespace httperr
