// A context whose error is the reason given to its cancel operation, so that the error of an
// ended context names why it ended (a failed heartbeat, a retry time-out). Its Cause() is that
// reason too, or the parent's cause when the parent ended first. Contexts derived from it
// inherit both. For a context whose error stays the standard cancellation, with the reason read
// apart, use core::WithCancelCause.
#pragma once

#include <functional>

#include "pkg/core/context.h"

namespace cancelctx {

// Cancels with a reason; an empty reason is a programming error (core::Fault
// "reason must not be nil").
using CancelWithReasonFunc = std::function<void(core::Error)>;

struct Result {
  core::Context ctx;
  // Ends the context with the parent's kind of error ("context canceled") unless a reason was
  // recorded before. Run it when done with the context.
  core::CancelFunc cancel;
  CancelWithReasonFunc cancel_with_reason;
};

// The first recorded error wins: the reason, the parent's error, or "context canceled".
Result New(const core::Context& parent);

}  // namespace cancelctx
