#include "pkg/jobutil/recovery.h"

#include <string>
#include <utility>

#include "pkg/context/recoveryctx/recoveryctx.h"
#include "pkg/core/stack.h"
#include "pkg/recovery/recovery.h"

namespace jobutil {

namespace {

// "panic: <value>" with the call stack of the place that turned the fault into an error.
class PanicNode final : public core::ErrorNode, public core::StackCarrier {
 public:
  PanicNode(std::string text, core::CallStack stack)
      : text_(std::move(text)), stack_(std::move(stack)) {}
  std::string Text() const override { return text_; }
  const core::CallStack& Stack() const override { return stack_; }

 private:
  std::string text_;
  core::CallStack stack_;
};

}  // namespace

core::Error PanicToError(const std::exception_ptr& fault) {
  return core::Make<PanicNode>("panic: " + recovery::Text(fault), core::CallStack::Capture(1, 32));
}

Middleware RecoveryMiddleware(PanicConverter converter) {
  return [converter = std::move(converter)](Job job) -> Job {
    return [converter, job = std::move(job)](const core::Context& ctx) -> core::Error {
      try {
        return job(ctx);
      } catch (...) {
        std::exception_ptr fault = std::current_exception();
        recoveryctx::Notify(ctx, recoveryctx::PanicInfo{fault, recovery::StackOf(fault)});
        return converter(fault);
      }
    };
  };
}

Middleware DefaultRecoveryMiddleware() { return RecoveryMiddleware(PanicToError); }

}  // namespace jobutil
