/*
 * Stores a logger in a context and reads it back; a context without one yields a logger that
 * writes nothing.
 */
#include "pkg/logcore/context.h"

namespace logcore {

Logger FromContext(const core::Context& ctx) {
  if (const Logger* l = ctx.Value(kLoggerKey)) return *l;
  return Logger();
}

core::Context WithLogger(const core::Context& ctx, Logger logger) {
  return core::WithValue(ctx, kLoggerKey, std::move(logger));
}

}  // namespace logcore
