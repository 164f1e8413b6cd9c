#include "pkg/tasker/middleware.h"

namespace tasker {

Operation NewStack(std::vector<MidOperation> middlewares) {
  // Built from the innermost outwards: each layer holds the operation of the layers below it,
  // so a call walks the chain without looking anything up.
  Operation next = [](const core::Context&, const tmapi::Task&,
                      const std::shared_ptr<ScalingActivityFactory>&) { return OperationResult{}; };
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    next = [mid = std::move(*it), inner = std::move(next)](
               const core::Context& ctx, const tmapi::Task& task,
               const std::shared_ptr<ScalingActivityFactory>& activities) {
      return mid(ctx, task, activities, inner);
    };
  }
  return next;
}

MidOperation Wrap(Operation op) {
  return [op = std::move(op)](const core::Context& ctx, const tmapi::Task& task,
                              const std::shared_ptr<ScalingActivityFactory>& activities,
                              const Operation&) { return op(ctx, task, activities); };
}

}  // namespace tasker
