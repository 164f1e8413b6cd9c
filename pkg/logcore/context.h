// The logger travels in the context. Code whose context carries no logger gets one that writes
// nothing.
#pragma once

#include "pkg/core/context.h"
#include "pkg/logcore/logger.h"

namespace logcore {

inline const core::ContextKey<Logger> kLoggerKey{};

// The context's logger, or a logger that writes nothing.
Logger FromContext(const core::Context& ctx);

// `ctx` carrying `logger`.
core::Context WithLogger(const core::Context& ctx, Logger logger);

}  // namespace logcore
