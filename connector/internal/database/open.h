// Opening the pool: connection parameters, statement tracing, limits, and a first ping.
#pragma once

#include <memory>

#include "connector/internal/database/options.h"
#include "connector/internal/database/pool.h"
#include "connector/internal/database/querylog/logger.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace database {

// Opens the pool and pings the server with `ctx`. With `log_sql_queries` every statement
// (the migrations included) is traced into the logger of its context. A failed ping closes
// the pool and returns "failed to ping database: <cause>". Options without a clock are a
// programming fault (std::logic_error).
core::Result<std::shared_ptr<Pool>> Open(const core::Context& ctx, const Options& opts,
                                         bool log_sql_queries);

}  // namespace database
