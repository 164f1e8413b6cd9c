/*
 * Builds the process's database layer in a fixed order: it opens the pool from the config using
 * the real clock, applies migrations upward, then checks the configured secret keys against the
 * stored data. If any step after opening fails, the pool is closed before the wrapped error is
 * returned. On success, one shared pool backs the repository, the logic model and the closer, and
 * each of them holds its own reference to it.
 */
#include "connector/internal/unit/rootunit/setup_database.h"

#include "connector/internal/database/from_config.h"
#include "connector/internal/database/migrations/apply.h"
#include "connector/internal/database/open.h"
#include "connector/internal/database/repository/repository.h"
#include "connector/internal/database/secret_key_check.h"
#include "pkg/clocking/clock.h"
#include "pkg/logcore/context.h"

namespace rootunit {

namespace {

// A close error is only logged and never returned, so neither the failure paths nor the closer can
// report it.
void CloseLogged(const core::Context& ctx, database::Pool& pool) {
  if (core::Error err = pool.Close()) {
    logcore::FromContext(ctx).Error("failed to close database connection", {logcore::Err(err)});
  }
}

}  // namespace

core::Result<DatabaseSetup> SetupDatabase(const core::Context& ctx, const config::Config& cfg) {
  database::Options opts = database::FromConfig(cfg.database, *clocking::Real());
  auto pool = database::Open(ctx, opts, cfg.testing.log_sql_queries);
  if (!pool.ok()) return core::Wrap(pool.error(), "failed to initialize database");
  std::shared_ptr<database::Pool> db = *pool;
  if (core::Error err = migrations::ApplyMigrations(ctx, db, migrations::Direction::kUp)) {
    CloseLogged(ctx, *db);
    return core::Wrap(err, "failed to initialize database");
  }
  database::SecretKeys keys{opts.client_secret_key, opts.oidc_client_secret_key};
  // A wrong key would read every stored secret as garbage without an error: refuse it now.
  if (core::Error err = database::CheckSecretKeys(ctx, *db, keys)) {
    CloseLogged(ctx, *db);
    return core::Wrap(err, "failed to initialize database");
  }
  database::TxOptions tx_opts{cfg.database.transaction_isolation_level, false};
  DatabaseSetup out;
  out.db = std::make_shared<repository::Repository>(db, database::TxManager(db, tx_opts), keys);
  out.model = logic::NewModel(db, tx_opts, keys);
  // Captures `db` by value, so the pool stays alive until the closer runs. The closer always
  // returns an empty error.
  out.closer = [ctx, db]() -> core::Error {
    CloseLogged(ctx, *db);
    return {};
  };
  return out;
}

}  // namespace rootunit
