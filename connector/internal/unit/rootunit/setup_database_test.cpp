/*
 * Runs SetupDatabase against a temporary PostgreSQL database from the fixture, with the config
 * pointed at that database. One test starts twice and uses the store each time. The other checks
 * that each failure names its step, and that a failed migration leaves no open connection on the
 * server.
 */
#include "connector/internal/unit/rootunit/setup_database.h"

#include <gtest/gtest.h>

#include "testing/error_matchers.h"
#include "testing/pg/temp_database.h"

namespace rootunit {
namespace {

class SetupDatabaseTest : public tmtest::PgDatabaseTest {
 protected:
  void SetUp() override {
    PgDatabaseTest::SetUp();
    // A skipped or failed base setup leaves no database whose options could be copied.
    if (IsSkipped() || HasFatalFailure()) return;
    auto o = db().Options();
    cfg_.database.host = o.host;
    cfg_.database.port = o.port;
    cfg_.database.username = o.username;
    cfg_.database.password = config::Secret("unused-with-trust");
    cfg_.database.name = o.name;
  }
  config::Config cfg_;
};

TEST_F(SetupDatabaseTest, MigratesOnceAndHandsOutTheStore) {
  // The second start finds the schema already migrated, so the row count after both starts must
  // match a single run.
  for (int start = 0; start < 2; ++start) {
    auto setup = SetupDatabase(ctx(), cfg_);
    ASSERT_OK(setup);
    auto regs = setup->model->Registrations()->List(ctx());
    ASSERT_OK(regs);
    EXPECT_OK(setup->closer());
  }
  EXPECT_EQ(db().QueryValue("SELECT count(*) FROM schema_migrations").value(), "31");
}

TEST_F(SetupDatabaseTest, FailuresNameTheStep) {
  // ASSERT_FALSE passes when Exec returns no error. The seeded id matches no known migration, so
  // ApplyMigrations refuses the schema after the pool has already been opened.
  ASSERT_FALSE(db().Exec(
      "CREATE TABLE schema_migrations (id TEXT PRIMARY KEY, applied_at TIMESTAMPTZ NOT NULL "
      "DEFAULT NOW()); INSERT INTO schema_migrations (id) VALUES ('9999_unknown')"));
  auto refused = SetupDatabase(ctx(), cfg_);
  ASSERT_THAT(refused,
              tmtest::ErrorTextIs(
                  "failed to initialize database: failed to apply migrations: unknown migration in "
                  "database: 9999_unknown"));
  // The pool was closed: no connection of ours is left on the server.
  EXPECT_EQ(db().QueryValue("SELECT count(*) FROM pg_stat_activity WHERE datname = '" +
                            db().name() + "' AND pid <> pg_backend_pid()")
                .value(),
            "0");

  config::Config unreachable = cfg_;
  // The socket directory does not exist, so the ping fails. Only the prefix is compared because
  // the socket file name ends with the port.
  unreachable.database.host = "/nonexistent-socket-dir";
  auto down = SetupDatabase(ctx(), unreachable);
  ASSERT_THAT(down,
              tmtest::ErrorTextIs(::testing::StartsWith(
                  "failed to initialize database: failed to ping database: connection to server on "
                  "socket \"/nonexistent-socket-dir/.s.PGSQL.")));
}

}  // namespace
}  // namespace rootunit
