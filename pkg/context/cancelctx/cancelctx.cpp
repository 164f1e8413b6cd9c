#include "pkg/context/cancelctx/cancelctx.h"

#include "pkg/core/stack.h"

namespace cancelctx {

Result New(const core::Context& parent) {
  auto [ctx, cancel] = core::WithCancelCause(parent);
  return {ctx, [cancel] { cancel(core::kCanceled); },
          [cancel](core::Error reason) {
            if (!reason) throw core::Fault("reason must not be nil");
            cancel(std::move(reason));
          }};
}

}  // namespace cancelctx
