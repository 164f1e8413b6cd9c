/*
 * Builds a queue's operation stack from a builder that is copied on every change. The With methods
 * set the two optional layers on a copy. Middlewares puts those layers around the fixed join,
 * cleanup and abandon layers. Build appends the wrapped operation and hands the list to
 * tasker::NewStack.
 */
#include "connector/internal/taskx/stack_builder.h"

#include "connector/internal/taskx/abandon_middleware.h"
#include "connector/internal/taskx/cleanup_middleware.h"
#include "pkg/tasker/join_middleware.h"
#include "pkg/tasker/logmw/logging.h"
#include "pkg/tasker/recmw/recovery.h"

namespace taskx {

StackBuilder StackBuilder::WithLogging(logcore::Logger logger) const {
  StackBuilder b = *this;
  b.logging_ = logmw::NewLogging(std::move(logger));
  return b;
}

StackBuilder StackBuilder::WithRecovery(errorm::Domain domain) const {
  StackBuilder b = *this;
  b.recovery_ = recmw::NewRecovery(std::move(domain));
  return b;
}

std::vector<tasker::MidOperation> StackBuilder::Middlewares() const {
  std::vector<tasker::MidOperation> list;
  if (logging_) list.push_back(logging_);
  list.push_back(tasker::JoinMiddleware());
  list.push_back(CleanupMiddleware());
  if (recovery_) list.push_back(recovery_);
  // Abandon sits just above the operation, so it sees only returned errors; a fault thrown by the
  // operation passes it and is turned into an error by recovery above.
  list.push_back(AbandonMiddleware);
  return list;
}

tasker::Operation StackBuilder::Build(tasker::Operation op) const {
  std::vector<tasker::MidOperation> list = Middlewares();
  list.push_back(tasker::Wrap(std::move(op)));
  return tasker::NewStack(std::move(list));
}

StackBuilder NewStackBuilder() { return StackBuilder(); }

}  // namespace taskx
