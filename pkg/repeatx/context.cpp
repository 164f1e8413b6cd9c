/*
 * Wraps each operation to check the context before and after it runs, so a context end stops the
 * repetition, naming an earlier real failure over the cancellation where one exists.
 */
#include "pkg/repeatx/context.h"

namespace repeatx {

Repeater WithContext(const core::Context& ctx) {
  return Repeater([ctx](Operation op) -> Operation {
    return [ctx, op = std::move(op)](const core::Error& e) -> core::Error {
      if (core::Error done = ctx.Err()) {
        if (!e) return Stop(done);
        // Ended before running: a pending retry stops with its cause.
        if (IsTemporary(e)) return Stop(e.Unwrap());
        return e;
      }
      core::Error r = op(e);
      core::Error done = ctx.Err();
      if (!done || !r || IsStop(r)) return r;
      // The context ended while the operation ran.
      if (IsTemporary(r)) {
        core::Error cause = r.Unwrap();
        if (cause && e && core::Is(cause, done)) return StopFrom(e);
        return r;
      }
      if (e && core::Is(r, done)) return e;
      return r;
    };
  });
}

}  // namespace repeatx
