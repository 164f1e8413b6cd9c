// What becomes of an operation's outcome: the result code and the error record reported to the
// task manager for a task or an activity.
#pragma once

#include <string>

#include "pkg/core/error.h"
#include "pkg/model/errorm/record.h"

namespace tasker {

// "task cancellation requested": the task manager asked for the task to be cancelled.
extern const core::Error kTaskCancellationRequested;
// "task completed abandoned": the operation was cut short by the daemon's shutdown.
extern const core::Error kTaskCompletedAbandoned;
// "heartbeats failed": the cause of an operation stopped because its task could not be kept
// alive.
extern const core::Error kHeartbeatsFailed;

// The result codes.
inline constexpr char kResultOK[] = "ok";
inline constexpr char kResultCancelled[] = "cancelled";
inline constexpr char kResultAbandoned[] = "abandoned";
inline constexpr char kResultError[] = "error";

// The record to report for `err`: none for none; the record of the first domain error in its
// chain; otherwise {domain "General", code "UnknownError", message: the error's text}.
errorm::ErrorPtr ErrorInfo(const core::Error& err);

// True when `err` is, or wraps, kTaskCancellationRequested.
bool IsTaskCanceledError(const core::Error& err);

// The record as an error; with a cause, the record (with the cause's chain as debug
// information) wrapped around it.
core::Error NewResultError(const errorm::ErrorPtr& rec, const core::Error& cause);

// "<sentinel text>: <err text>", which is both `sentinel` and `err` for core::Is.
core::Error WrapWith(const core::Error& sentinel, const core::Error& err);

struct ExecutionOutcome {
  std::string code;
  errorm::ErrorPtr error;  // none for every code but "error"
};

// "ok" without error; "cancelled" or "abandoned" (no record) for the two sentinels, tested in
// this order; otherwise "error" with ErrorInfo.
ExecutionOutcome ExecutionResult(const core::Error& err);

}  // namespace tasker
