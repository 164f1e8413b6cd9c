#include "pkg/http/httperr/httperr.h"

namespace httperr {

std::string UnexpectedStatusError::Text() const {
  return "unexpected http status " + std::to_string(status_);
}

std::string WrappedError::Text() const {
  return "http status " + std::to_string(status_) + ": " + cause_.text();
}

core::Error UnexpectedStatus(int status) { return core::Make<UnexpectedStatusError>(status); }

core::Error Wrap(int status, core::Error cause) {
  return core::Make<WrappedError>(status, std::move(cause));
}

namespace {

bool Matches(const core::Error& e, const core::Error& target) {
  if (e == target) return true;
  if (auto* t = dynamic_cast<const UnexpectedStatusError*>(target.node())) {
    auto* u = dynamic_cast<const UnexpectedStatusError*>(e.node());
    return u && u->status() == t->status();
  }
  if (auto* t = dynamic_cast<const WrappedError*>(target.node())) {
    auto* w = dynamic_cast<const WrappedError*>(e.node());
    return w && w->status() == t->status() && httperr::Is(w->Unwrap(), t->Unwrap());
  }
  return false;
}

}  // namespace

bool Is(const core::Error& err, const core::Error& target) {
  if (!err || !target) return !err && !target;
  if (Matches(err, target)) return true;
  if (core::Error c = err.Unwrap()) {
    if (httperr::Is(c, target)) return true;
  }
  for (const auto& j : err.Joined()) {
    if (httperr::Is(j, target)) return true;
  }
  return false;
}

int StatusOf(const core::Error& err) {
  if (auto* u = core::As<UnexpectedStatusError>(err)) return u->status();
  if (auto* w = core::As<WrappedError>(err)) return w->status();
  return 0;
}

}  // namespace httperr
