/*
 * Makes DecodeError values and grows their path as an error climbs from a failed value to the
 * objects and arrays around it: Failure, FixedText and Mismatch start with an empty path, and
 * AtKey and AtIndex put one segment in front through Prefixed.
 */
#include "pkg/jsonrec/decode_error.h"

namespace jsonrec {

namespace {

// The path of `err` with `head` in front. An index ("[3]") joins without a dot.
core::Error Prefixed(const core::Error& err, std::string head) {
  if (const auto* d = dynamic_cast<const DecodeError*>(err.node())) {
    std::string path = std::move(head);
    if (!d->path().empty()) {
      // The inner path joins with a dot unless it starts with an index: "history" before
      // "[1].self" gives "history[1].self".
      if (d->path().front() != '[') path += '.';
      path += d->path();
    }
    return core::Make<DecodeError>(std::move(path), d->reason(), d->Unwrap(), d->fixed_text());
  }
  // Any other error keeps its text as the reason and stays the cause.
  return core::Make<DecodeError>(std::move(head), err.text(), err);
}

}  // namespace

std::string DecodeError::Text() const {
  if (path_.empty() || fixed_text_) return reason_;
  return path_ + ": " + reason_;
}

core::Error Failure(std::string reason) {
  return core::Make<DecodeError>(std::string(), std::move(reason), core::Error());
}

core::Error FixedText(std::string reason) {
  return core::Make<DecodeError>(std::string(), std::move(reason), core::Error(), true);
}

core::Error Mismatch(std::string_view what, std::string_view got) {
  std::string reason = "expected ";
  reason += what;
  reason += ", got ";
  reason += got;
  return Failure(std::move(reason));
}

core::Error AtKey(const core::Error& err, std::string_view key) {
  if (!err) return {};
  return Prefixed(err, std::string(key));
}

core::Error AtIndex(const core::Error& err, size_t index) {
  if (!err) return {};
  return Prefixed(err, "[" + std::to_string(index) + "]");
}

}  // namespace jsonrec
