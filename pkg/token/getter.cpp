/*
 * Helpers for getters: one tells whether an error is the context's own end, and one wraps a getter
 * to rename its logger.
 */
#include "pkg/token/getter.h"

namespace token {

bool IsContextEnd(const core::Context& ctx, const core::Error& err) {
  core::Error end = ctx.Err();
  return end && core::Is(err, end);
}

Getter WithNamedLogging(Getter getter, std::string name) {
  return [getter = std::move(getter), name = std::move(name)](
             const core::Context& ctx, const logcore::Logger& log, const Fn& fn) {
    return getter(ctx, log.Named(name), fn);
  };
}

}  // namespace token
