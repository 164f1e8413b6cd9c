/*
 * Builds and recognises the expired-token error and unwraps its cause. The check is a dynamic_cast
 * on the error's own node, so an expired error below a wrapper is not recognised.
 */
#include "pkg/token/expired.h"

namespace token {

std::string ExpiredError::Text() const {
  if (!cause_) return "token.expired";
  return "token.expired: " + cause_.text();
}

core::Error HintExpired(core::Error cause) { return core::Make<ExpiredError>(std::move(cause)); }

bool IsExpired(const core::Error& err) {
  return err && dynamic_cast<const ExpiredError*>(err.node()) != nullptr;
}

core::Error Cause(const core::Error& err) {
  if (IsExpired(err)) return static_cast<const ExpiredError*>(err.node())->cause();
  return err;
}

}  // namespace token
