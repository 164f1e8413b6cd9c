#include "pkg/jobutil/cancellation_policy.h"

#include <utility>

namespace jobutil {

namespace {

class NoCancellationPolicy final : public CancellationPolicy {
 public:
  PolicyContext NewContext(const core::Context& ctx) const override {
    return PolicyContext{ctx, errh::Ignore, [] {}};
  }
};

class OnAnyExitCancellationPolicy final : public CancellationPolicy {
 public:
  explicit OnAnyExitCancellationPolicy(std::function<core::Error()> error_on_clean_exit)
      : error_on_clean_exit_(std::move(error_on_clean_exit)) {}

  PolicyContext NewContext(const core::Context& ctx) const override {
    // A cancel-cause context keeps only its first reason, so the first job to end decides the
    // error that all others see.
    core::WithCancelCauseResult cc = core::WithCancelCause(ctx);
    auto on_exit = [cancel = cc.cancel, clean = error_on_clean_exit_](const core::Error& err) {
      cancel(err ? err : clean());
    };
    auto close = [cancel = cc.cancel] { cancel(core::kCanceled); };
    return PolicyContext{cc.ctx, std::move(on_exit), std::move(close)};
  }

 private:
  std::function<core::Error()> error_on_clean_exit_;
};

}  // namespace

CancellationPolicyPtr NoCancellation() {
  static const CancellationPolicyPtr policy = std::make_shared<const NoCancellationPolicy>();
  return policy;
}

CancellationPolicyPtr CancellationOnAnyExit(std::function<core::Error()> error_on_clean_exit) {
  if (!error_on_clean_exit) error_on_clean_exit = [] { return core::kCanceled; };
  return std::make_shared<const OnAnyExitCancellationPolicy>(std::move(error_on_clean_exit));
}

}  // namespace jobutil
