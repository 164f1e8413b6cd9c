// The abandon layer of a queue's operation: an operation cut short by the daemon's shutdown is
// reported "abandoned", so that the task manager hands the task out again instead of taking
// it as failed. So is one that could not reach the database or start a thread.
#pragma once

#include "pkg/tasker/middleware.h"

namespace taskx {

// When the operation failed because its context ended (its error is, or wraps, the context's
// error), while the context ended with the shutdown cause, because the database could not be
// reached (database::IsUnreachable), or because a thread could not be started
// (syncx::kThreadUnavailable), the error becomes
// "task completed abandoned: <error>", which is both tasker::kTaskCompletedAbandoned and the
// operation's error. A cancellation asked by the task manager keeps precedence and passes
// unchanged, like every other outcome.
tasker::OperationResult AbandonMiddleware(
    const core::Context& ctx, const tmapi::Task& task,
    const std::shared_ptr<tasker::ScalingActivityFactory>& activities,
    const tasker::Operation& next);

}  // namespace taskx
