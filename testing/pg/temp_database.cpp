#include "testing/pg/temp_database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "connector/internal/database/migrations/apply.h"
#include "connector/internal/database/open.h"
#include "pkg/clocking/clock.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/uuidx/uuid.h"

namespace tmtest {

namespace {

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnCloser>;

struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

const char* AdminConnInfo() { return std::getenv("TETHERMILL_TEST_PG"); }

core::Result<ConnPtr> Connect(const std::string& conninfo, const std::string* dbname) {
  ConnPtr conn;
  if (dbname == nullptr) {
    conn.reset(PQconnectdb(conninfo.c_str()));
  } else {
    // The connection text gives the server; the database is replaced by keyword.
    const char* keys[] = {"dbname", "dbname", nullptr};
    const char* values[] = {conninfo.c_str(), dbname->c_str(), nullptr};
    conn.reset(PQconnectdbParams(keys, values, 1));
  }
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return core::New(std::string("test database connection failed: ") + PQerrorMessage(conn.get()));
  }
  return conn;
}

core::Result<ResultPtr> Run(PGconn* conn, const std::string& sql) {
  ResultPtr r(PQexec(conn, sql.c_str()));
  auto st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
    return core::New(PQresultErrorMessage(r.get()));
  }
  return r;
}

}  // namespace

bool PgAvailable() {
  const char* v = AdminConnInfo();
  return v != nullptr && *v != '\0';
}

core::Result<std::unique_ptr<TempDatabase>> TempDatabase::Create() {
  if (!PgAvailable()) return core::New("TETHERMILL_TEST_PG is not set");
  std::string admin = AdminConnInfo();
  auto conn = Connect(admin, nullptr);
  if (!conn.ok()) return conn.error();
  static std::atomic<int> counter{0};
  std::string id = uuidx::UUID::NewV4().String().substr(0, 8);
  std::string name =
      "tm_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" + id;
  if (auto r = Run(conn->get(), "CREATE DATABASE " + name); !r.ok()) return r.error();

  database::Options opts;
  opts.host = PQhost(conn->get());
  opts.port = std::atoi(PQport(conn->get()));
  opts.username = PQuser(conn->get());
  opts.name = name;
  opts.clock = clocking::Real();
  return std::unique_ptr<TempDatabase>(new TempDatabase(admin, name, opts));
}

TempDatabase::~TempDatabase() {
  auto conn = Connect(admin_, nullptr);
  if (conn.ok()) (void)Run(conn->get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

database::Options TempDatabase::Options() const { return opts_; }

core::Error TempDatabase::Exec(const std::string& sql) const {
  auto conn = Connect(admin_, &name_);
  if (!conn.ok()) return conn.error();
  return Run(conn->get(), sql).error();
}

core::Result<std::string> TempDatabase::QueryValue(const std::string& sql) const {
  auto conn = Connect(admin_, &name_);
  if (!conn.ok()) return conn.error();
  auto r = Run(conn->get(), sql);
  if (!r.ok()) return r.error();
  if (PQntuples(r->get()) == 0) return core::New("query returned no rows");
  if (PQgetisnull(r->get(), 0, 0)) return std::string("NULL");
  return std::string(PQgetvalue(r->get(), 0, 0));
}

void PgDatabaseTest::SetUp() {
  if (!PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  auto db = TempDatabase::Create();
  ASSERT_TRUE(db.ok()) << db.error().text();
  db_ = std::move(*db);
}

void PgDatabaseTest::TearDown() { db_.reset(); }

std::string PgDatabaseTest::Value(const std::string& sql) {
  auto v = db_->QueryValue(sql);
  EXPECT_TRUE(v.ok()) << sql << ": " << v.error().text();
  return v.ok() ? *v : "";
}

core::Result<std::unique_ptr<MigratedDatabase>> MigratedDatabase::Create() {
  std::unique_ptr<MigratedDatabase> out(new MigratedDatabase());
  auto raw = TempDatabase::Create();
  if (!raw.ok()) return raw.error();
  out->raw_ = std::move(*raw);
  const core::Context ctx = core::Context::Background();
  const database::Options opts = out->raw_->Options();
  auto pool = database::Open(ctx, opts, false);
  if (!pool.ok()) return core::Wrap(pool.error(), "failed to open the database");
  out->pool_ = *pool;
  if (core::Error err = migrations::ApplyMigrations(ctx, out->pool_, migrations::Direction::kUp)) {
    return core::Wrap(err, "failed to migrate the database");
  }
  out->repo_ = std::make_shared<repository::Repository>(
      out->pool_,
      database::TxManager(out->pool_, database::TxOptions{opts.transaction_isolation_level, false}),
      database::SecretKeys{opts.client_secret_key, opts.oidc_client_secret_key});
  return out;
}

MigratedDatabase::~MigratedDatabase() {
  repo_.reset();
  if (pool_) ignoring::Drop(pool_->Close(), "the database is dropped next");
}

void PgTest::SetUp() {
  PgDatabaseTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  database::Options opts = PoolOptions();
  auto pool = database::Open(ctx(), opts, false);
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  pool_ = *pool;
  core::Error err = migrations::ApplyMigrations(ctx(), pool_, migrations::Direction::kUp);
  ASSERT_FALSE(err) << err.text();
  repo_ = std::make_unique<repository::Repository>(
      pool_,
      database::TxManager(pool_, database::TxOptions{opts.transaction_isolation_level, false}),
      database::SecretKeys{opts.client_secret_key, opts.oidc_client_secret_key});
}

void PgTest::TearDown() {
  repo_.reset();
  if (pool_) (void)pool_->Close();
  pool_.reset();
  PgDatabaseTest::TearDown();
}

}  // namespace tmtest
