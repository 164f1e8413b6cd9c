// A fresh PostgreSQL database per test on the server named by TETHERMILL_TEST_PG (a libpq
// connection text): created with a unique name, dropped when the object goes.
//
//   class MyTest : public tmtest::PgTest {};          // fresh, migrated database per test
//   TEST_F(MyTest, Works) { auto repo = Database(); ... pool() ... ctx() ... }
//   class RawTest : public tmtest::PgDatabaseTest {}; // fresh, empty database per test
//
// Without TETHERMILL_TEST_PG the tests are skipped.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "connector/internal/database/options.h"
#include "connector/internal/database/pool.h"
#include "connector/internal/database/repository/repository.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace tmtest {

// True when TETHERMILL_TEST_PG is set.
bool PgAvailable();

class TempDatabase {
 public:
  static core::Result<std::unique_ptr<TempDatabase>> Create();
  // A fresh database with every built-in migration already applied (a copy of a template the
  // first caller on the server makes).
  static core::Result<std::unique_ptr<TempDatabase>> CreateMigrated();
  // As CreateMigrated, on the server that `admin_conninfo` (a libpq connection text) names.
  static core::Result<std::unique_ptr<TempDatabase>> CreateMigratedOn(
      const std::string& admin_conninfo);
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const std::string& name() const { return name_; }
  // Settings that reach the fresh database (no password: the test server trusts) on the real
  // clock.
  database::Options Options() const;
  // Runs SQL text on the fresh database outside any pool (setup and checks of tests).
  core::Error Exec(const std::string& sql) const;
  // The first column of the first row of a query, "NULL" for NULL.
  core::Result<std::string> QueryValue(const std::string& sql) const;

 private:
  static core::Result<std::unique_ptr<TempDatabase>> Make(bool migrated);
  static core::Result<std::unique_ptr<TempDatabase>> MakeOn(const std::string& admin,
                                                            bool migrated);
  TempDatabase(std::string admin_conninfo, std::string name, database::Options opts)
      : admin_(std::move(admin_conninfo)), name_(std::move(name)), opts_(std::move(opts)) {}
  std::string admin_;
  std::string name_;
  database::Options opts_;
};

// A fresh database with every built-in migration applied, a pool over it and the store over the
// pool, for programs without a test fixture (the benchmarks). The pool is closed before the
// database is dropped.
class MigratedDatabase {
 public:
  static core::Result<std::unique_ptr<MigratedDatabase>> Create();
  ~MigratedDatabase();
  MigratedDatabase(const MigratedDatabase&) = delete;
  MigratedDatabase& operator=(const MigratedDatabase&) = delete;

  TempDatabase& raw() { return *raw_; }
  const std::shared_ptr<database::Pool>& pool() const { return pool_; }
  const std::shared_ptr<repository::Repository>& repo() const { return repo_; }

 private:
  MigratedDatabase() = default;
  std::unique_ptr<TempDatabase> raw_;
  std::shared_ptr<database::Pool> pool_;
  std::shared_ptr<repository::Repository> repo_;
};

// Test fixture: a fresh, empty database (no migrations, no pool) per test.
class PgDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const core::Context& ctx() const { return ctx_; }
  TempDatabase& db() { return *db_; }
  // True for fixtures whose database starts migrated.
  virtual bool Migrated() const { return false; }
  // The first column of the first row of a query; a failure fails the test and gives "".
  std::string Value(const std::string& sql);

 private:
  core::Context ctx_ = core::Context::Background();
  std::unique_ptr<TempDatabase> db_;
};

// Test fixture: a fresh database with every built-in migration applied, a pool over it and
// the store (repositories and transactions) with the default options.
class PgTest : public PgDatabaseTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::shared_ptr<database::Pool>& pool() { return pool_; }
  repository::Repository& Database() { return *repo_; }

  // Options of the pool the fixture opens; override before SetUp runs.
  virtual database::Options PoolOptions() { return db().Options(); }
  bool Migrated() const override { return true; }

 private:
  std::shared_ptr<database::Pool> pool_;
  std::unique_ptr<repository::Repository> repo_;
};

}  // namespace tmtest
