#include "testing/pg/temp_database.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "connector/internal/database/migrations/apply.h"
#include "connector/internal/database/migrations/builtin.h"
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

// Shards of one test binary and the binaries of one run start together and may all want the
// template at once: one builds it while the others wait on this advisory lock ("tmtmpl").
constexpr int64_t kTemplateLockKey = 0x746d746d706c;

// The built-in migrations' text as a short name: a template made by other migrations (another
// branch's build against the same server) is never copied.
std::string TemplateName() {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  auto mix = [&h](std::string_view text) {
    for (unsigned char c : text) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0xff;  // a separator no text holds, so that "ab"+"c" differs from "a"+"bc"
    h *= 1099511628211ull;
  };
  for (const auto& m : migrations::BuiltIn()) {
    mix(m->ID());
    mix(m->UpSQL());
    mix(m->NonTransactional() ? "1" : "0");
  }
  return fmt::format("tm_template_{:016x}", h);
}

// A backend whose client has just disconnected may still be exiting: statements that need the
// database to themselves (copy, rename) are tried again for a while.
core::Result<ResultPtr> RunAlone(PGconn* conn, const std::string& sql) {
  for (int attempt = 0;; ++attempt) {
    auto r = Run(conn, sql);
    if (r.ok() || attempt == 100 ||
        r.error().text().find("is being accessed by other users") == std::string::npos) {
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

core::Error Migrate(const database::Options& opts) {
  const core::Context ctx = core::Context::Background();
  auto pool = database::Open(ctx, opts, false);
  if (!pool.ok()) return core::Wrap(pool.error(), "failed to open the template database");
  core::Error err = migrations::ApplyMigrations(ctx, *pool, migrations::Direction::kUp);
  ignoring::Drop((*pool)->Close(), "the migration's outcome is the one returned");
  return err;
}

// A database with every built-in migration applied, made once per server and migration set and
// copied for each test: applying the migrations (thirty DDL transactions) to every test's
// database cost seconds per test on a loaded machine. It is built under another name and
// renamed once complete, so that a build cut short is never copied, and takes no
// connections once built, so that copies never find it in use.
core::Result<std::string> MigratedTemplate(PGconn* admin, const database::Options& base) {
  // Made once per server: a test may run its daemon on a server of its own.
  static std::mutex mu;
  static std::set<std::string> made_on;
  std::lock_guard<std::mutex> lock(mu);
  const std::string server = std::string(PQhost(admin)) + ":" + PQport(admin);
  const std::string name = TemplateName();
  if (made_on.count(server) > 0) return name;
  auto exists = [&]() -> core::Result<bool> {
    auto r = Run(admin, "SELECT 1 FROM pg_database WHERE datname = '" + name + "'");
    if (!r.ok()) return r.error();
    return PQntuples(r->get()) > 0;
  };
  auto found = exists();
  if (!found.ok()) return found.error();
  if (!*found) {
    if (auto r = Run(admin, fmt::format("SELECT pg_advisory_lock({})", kTemplateLockKey));
        !r.ok()) {
      return r.error();
    }
    auto unlock = [&] {
      ignoring::Drop(Run(admin, fmt::format("SELECT pg_advisory_unlock({})", kTemplateLockKey)),
                     "the lock ends with the session anyway");
    };
    found = exists();
    if (!found.ok() || *found) {
      unlock();
      if (!found.ok()) return found.error();
    } else {
      const std::string building = name + "_" + std::to_string(::getpid()) + "_" +
                                   uuidx::UUID::NewV4().String().substr(0, 8);
      core::Error err = Run(admin, "CREATE DATABASE " + building).error();
      if (!err) {
        database::Options opts = base;
        opts.name = building;
        err = Migrate(opts);
      }
      if (!err) {
        err =
            RunAlone(admin, "ALTER DATABASE " + building + " WITH ALLOW_CONNECTIONS false").error();
      }
      if (!err) err = RunAlone(admin, "ALTER DATABASE " + building + " RENAME TO " + name).error();
      if (err) {
        ignoring::Drop(Run(admin, "DROP DATABASE IF EXISTS " + building + " WITH (FORCE)"),
                       "the build's failure is the one returned");
      }
      unlock();
      if (err) return core::Wrap(err, "failed to build the migrated template database");
    }
  }
  made_on.insert(server);
  return name;
}

}  // namespace

bool PgAvailable() {
  const char* v = AdminConnInfo();
  return v != nullptr && *v != '\0';
}

core::Result<std::unique_ptr<TempDatabase>> TempDatabase::Create() { return Make(false); }

core::Result<std::unique_ptr<TempDatabase>> TempDatabase::CreateMigrated() { return Make(true); }

core::Result<std::unique_ptr<TempDatabase>> TempDatabase::CreateMigratedOn(
    const std::string& admin_conninfo) {
  return MakeOn(admin_conninfo, true);
}

core::Result<std::unique_ptr<TempDatabase>> TempDatabase::Make(bool migrated) {
  if (!PgAvailable()) return core::New("TETHERMILL_TEST_PG is not set");
  return MakeOn(AdminConnInfo(), migrated);
}

core::Result<std::unique_ptr<TempDatabase>> TempDatabase::MakeOn(const std::string& admin,
                                                                 bool migrated) {
  auto conn = Connect(admin, nullptr);
  if (!conn.ok()) return conn.error();
  database::Options opts;
  opts.host = PQhost(conn->get());
  opts.port = std::atoi(PQport(conn->get()));
  opts.username = PQuser(conn->get());
  opts.clock = clocking::Real();

  std::string create;
  if (migrated) {
    auto tmpl = MigratedTemplate(conn->get(), opts);
    if (!tmpl.ok()) return tmpl.error();
    create = " TEMPLATE " + *tmpl;
  }
  static std::atomic<int> counter{0};
  std::string id = uuidx::UUID::NewV4().String().substr(0, 8);
  std::string name =
      "tm_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" + id;
  if (auto r = Run(conn->get(), "CREATE DATABASE " + name + create); !r.ok()) return r.error();
  opts.name = name;
  return std::unique_ptr<TempDatabase>(new TempDatabase(admin, name, opts));
}

// The drop is sent, not awaited: the server carries out a statement it has read whether or
// not its client stays for the answer, and each test saved the second or so a drop takes on a
// loaded machine.
TempDatabase::~TempDatabase() {
  auto conn = Connect(admin_, nullptr);
  if (!conn.ok()) return;
  const std::string drop = "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)";
  if (PQsendQuery(conn->get(), drop.c_str()) == 1) (void)PQflush(conn->get());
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
  auto db = Migrated() ? TempDatabase::CreateMigrated() : TempDatabase::Create();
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
  auto raw = TempDatabase::CreateMigrated();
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
