/*
 * Turns Options into connection parameters and pool limits, optionally attaches a statement
 * logger, then creates the pool and pings it once. A failed ping closes the pool and returns the
 * wrapped ping error.
 */
#include "connector/internal/database/open.h"

#include <stdexcept>

#include "connector/internal/database/wait_notice.h"
#include "pkg/ignoring/ignoring.h"

namespace database {

core::Result<std::shared_ptr<Pool>> Open(const core::Context& ctx, const Options& opts,
                                         bool log_sql_queries) {
  if (opts.clock == nullptr) throw std::logic_error("database options without a clock");
  ConnectParams params{opts.host, opts.port, opts.username, opts.password, opts.name};
  PoolLimits limits;
  // Only positive settings override the PoolLimits defaults, so zero or a negative value keeps the
  // pool's own default.
  if (opts.max_open_conns > 0) limits.max_open_conns = opts.max_open_conns;
  if (opts.max_idle_conns > 0) limits.max_idle_conns = opts.max_idle_conns;
  if (opts.max_idle_lifetime.count() > 0) limits.max_idle_lifetime = opts.max_idle_lifetime;
  if (opts.max_conn_lifetime.count() > 0) limits.max_conn_lifetime = opts.max_conn_lifetime;
  std::shared_ptr<const querylog::Logger> tracer;
  if (log_sql_queries) tracer = std::make_shared<const querylog::Logger>();
  auto pool = Pool::Create(std::move(params), limits, std::move(tracer), *opts.clock);
  core::Error err;
  {
    // The block scope limits the notice to the ping itself.
    WaitNotice notice(ctx, *opts.clock, "waiting for the database to answer");
    err = pool->Ping(ctx);
  }
  if (err) {
    ignoring::Drop(pool->Close(), "the ping failed; that error is the one returned");
    return core::Wrap(err, "failed to ping database");
  }
  return pool;
}

}  // namespace database
