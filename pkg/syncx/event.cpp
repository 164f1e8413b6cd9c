/*
 * Set fires the signal only for the caller whose 0-to-1 exchange wins; Wait ends on that signal or
 * when the context ends.
 */
#include "pkg/syncx/event.h"

namespace syncx {

void Event::Set() {
  int32_t expected = 0;
  if (signaled_.compare_exchange_strong(expected, 1)) ch_.Fire();
}

core::Error Event::Wait(const core::Context& ctx) const {
  if (core::WaitAny({&ch_, &ctx.Done()}) == 0) return {};
  return ctx.Err();
}

}  // namespace syncx
