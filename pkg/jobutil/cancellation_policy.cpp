#include "pkg/jobutil/cancellation_policy.h"

#include <utility>

#include "pkg/context/cancelctx/cancelctx.h"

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
    // The group's context reports the reason it was cancelled with as its error and keeps only
    // the first, so the first job to end decides the error that all others see.
    cancelctx::Result cc = cancelctx::New(ctx);
    auto on_exit = [cancel = cc.cancel_with_reason,
                    clean = error_on_clean_exit_](const core::Error& err) {
      core::Error reason = err ? err : clean();
      cancel(reason ? reason : core::kCanceled);
    };
    return PolicyContext{cc.ctx, std::move(on_exit), cc.cancel};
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
