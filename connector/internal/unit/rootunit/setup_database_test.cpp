#include "connector/internal/unit/rootunit/setup_database.h"

#include <gtest/gtest.h>

#include "testing/pg/temp_database.h"

namespace rootunit {
namespace {

class SetupDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
    auto db = tmtest::TempDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_ = std::move(*db);
    auto o = db_->Options();
    cfg_.database.host = o.host;
    cfg_.database.port = o.port;
    cfg_.database.username = o.username;
    cfg_.database.password = config::Secret("unused-with-trust");
    cfg_.database.name = o.name;
  }
  core::Context ctx_ = core::Context::Background();
  std::unique_ptr<tmtest::TempDatabase> db_;
  config::Config cfg_;
};

TEST_F(SetupDatabaseTest, MigratesOnceAndHandsOutTheStore) {
  for (int start = 0; start < 2; ++start) {
    auto setup = SetupDatabase(ctx_, cfg_);
    ASSERT_TRUE(setup.ok()) << setup.error().text();
    auto regs = setup->model->Registrations()->List(ctx_);
    ASSERT_TRUE(regs.ok()) << regs.error().text();
    EXPECT_FALSE(setup->closer());
  }
  EXPECT_EQ(db_->QueryValue("SELECT count(*) FROM schema_migrations").value(), "29");
}

TEST_F(SetupDatabaseTest, FailuresNameTheStep) {
  ASSERT_FALSE(db_->Exec(
      "CREATE TABLE schema_migrations (id TEXT PRIMARY KEY, applied_at TIMESTAMPTZ NOT NULL "
      "DEFAULT NOW()); INSERT INTO schema_migrations (id) VALUES ('9999_unknown')"));
  auto refused = SetupDatabase(ctx_, cfg_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "failed to initialize database: failed to apply migrations: unknown migration in "
            "database: 9999_unknown");
  // The pool was closed: no connection of ours is left on the server.
  EXPECT_EQ(db_->QueryValue("SELECT count(*) FROM pg_stat_activity WHERE datname = '" +
                            db_->name() + "' AND pid <> pg_backend_pid()")
                .value(),
            "0");

  config::Config unreachable = cfg_;
  unreachable.database.host = "/nonexistent-socket-dir";
  auto down = SetupDatabase(ctx_, unreachable);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().text().rfind(
                "failed to initialize database: failed to ping database: connection to server on "
                "socket \"/nonexistent-socket-dir/.s.PGSQL.",
                0),
            0u)
      << down.error().text();
}

}  // namespace
}  // namespace rootunit
