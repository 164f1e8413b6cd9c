/*
 * Keeps one chained observer per context under a private key and calls it when a recovered fault
 * is reported.
 */
#include "pkg/context/recoveryctx/recoveryctx.h"

namespace recoveryctx {
namespace {
const core::ContextKey<ObserveFunc> kKey;
}  // namespace

core::Context WithObserving(const core::Context& ctx, ObserveFunc observer) {
  // With an observer already stored, the new one and a copy of the previous one are folded into a
  // single function that runs the new one first, giving newest-first order down the chain.
  if (const ObserveFunc* previous = ctx.Value(kKey)) {
    ObserveFunc prev = *previous;
    return core::WithValue(ctx, kKey,
                           ObserveFunc([observer = std::move(observer), prev](const PanicInfo& i) {
                             observer(i);
                             prev(i);
                           }));
  }
  return core::WithValue(ctx, kKey, std::move(observer));
}

void Notify(const core::Context& ctx, const PanicInfo& info) {
  // An empty function is skipped rather than called.
  if (const ObserveFunc* observer = ctx.Value(kKey); observer && *observer) (*observer)(info);
}

}  // namespace recoveryctx
