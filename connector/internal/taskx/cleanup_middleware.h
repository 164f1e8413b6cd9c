// The cleanup layer of a queue's operation: undo work below it (a provisioning's rollback, the
// final row update) keeps a usable context for a grace period after the task's context ends.
#pragma once

#include "pkg/clocking/clock.h"
#include "pkg/tasker/consumer.h"
#include "pkg/tasker/middleware.h"

namespace taskx {

// The grace of the operations' cleanup context.
// The consumer's heartbeats and completion go on as long (tasker::kShutdownGrace).
inline constexpr clocking::Duration kOperationCleanupGrace = tasker::kShutdownGrace;

// Gives the operation a cleanup context (cleanupctx::Get) that ends `grace` after the task's
// context (measured on `clock`, nullptr: the real clock), released when the operation returns.
tasker::MidOperation CleanupMiddleware(clocking::Duration grace = kOperationCleanupGrace,
                                       clocking::Clock* clock = nullptr);

}  // namespace taskx
