// Cancellation policies of a parallel group: whether the end of one job cancels the others.
#pragma once

#include <functional>
#include <memory>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/jobutil/errh/errh.h"

namespace jobutil {

// Run once after all jobs of a group have ended.
using ContextCloseFunc = std::function<void()>;

struct PolicyContext {
  core::Context ctx;       // the context the jobs run with
  errh::Handler on_exit;   // takes the result of each job as it ends
  ContextCloseFunc close;  // run once after every job has ended
};

class CancellationPolicy {
 public:
  virtual ~CancellationPolicy() = default;
  virtual PolicyContext NewContext(const core::Context& ctx) const = 0;
};

using CancellationPolicyPtr = std::shared_ptr<const CancellationPolicy>;

// Jobs run with the caller's context; the end of one leaves the others running.
CancellationPolicyPtr NoCancellation();

// The first job to end cancels all jobs: with its error, or, when it ended without one, with
// the result of `error_on_clean_exit` (by default the standard cancellation error).
CancellationPolicyPtr CancellationOnAnyExit(std::function<core::Error()> error_on_clean_exit = {});

}  // namespace jobutil
