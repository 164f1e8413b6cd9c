// Operation middlewares: the layers every queue's operation runs inside (logging, cleanup
// grace, fault recovery, abandon on shutdown), chained into one operation.
//
//   tasker::Operation op = tasker::NewStack({logging, cleanup, tasker::Wrap(handler)});
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "pkg/tasker/consumer.h"

namespace tasker {

// A layer around an operation: it decides whether and how to call `next`, and may change the
// context it passes on, the result and the error.
using MidOperation = std::function<OperationResult(
    const core::Context& ctx, const tmapi::Task& task,
    const std::shared_ptr<ScalingActivityFactory>& activities, const Operation& next)>;

// The first middleware, called with the stack of the remaining ones as its next. An empty list
// gives an operation that returns no result and no error.
Operation NewStack(std::vector<MidOperation> middlewares);

// A middleware that runs `op` and never calls its next: the innermost layer of a stack.
MidOperation Wrap(Operation op);

}  // namespace tasker
