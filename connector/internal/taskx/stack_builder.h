// The operation stack of a queue: logging outermost, then the join of a task delivered again
// while it runs, the 15-minute cleanup grace, fault recovery, abandon on shutdown, and the
// queue's operation innermost.
//
//   tasker::Operation op = taskx::NewStackBuilder()
//                              .WithLogging(logcore::FromContext(ctx))
//                              .WithRecovery(zvcerr::kDomain)
//                              .Build(dispatch);
#pragma once

#include <optional>
#include <vector>

#include "pkg/logcore/logger.h"
#include "pkg/model/errorm/record.h"
#include "pkg/tasker/middleware.h"

namespace taskx {

// An immutable value: each With returns a changed copy.
class StackBuilder {
 public:
  // The logging layer, with `logger` for tasks whose context carries none.
  StackBuilder WithLogging(logcore::Logger logger) const;
  // The recovery layer; a recovered fault becomes "UnhandledPanic" of `domain`.
  StackBuilder WithRecovery(errorm::Domain domain) const;

  // In this order, the unset ones left out: logging, join, cleanup (15 minutes), recovery,
  // abandon. Each call makes a join layer of its own: the stack built from it keeps the
  // registry of its running operations.
  std::vector<tasker::MidOperation> Middlewares() const;
  // The middlewares around `op`.
  tasker::Operation Build(tasker::Operation op) const;

 private:
  tasker::MidOperation logging_;
  tasker::MidOperation recovery_;
};

// A builder with neither logging nor recovery.
StackBuilder NewStackBuilder();

}  // namespace taskx
