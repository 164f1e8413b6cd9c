#include "connector/internal/database/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "connector/internal/database/errors.h"
#include "connector/internal/database/open.h"
#include "connector/internal/database/tx.h"
#include "pkg/clocking/deadline.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/logcore/context.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"
#include "testing/pg/pg_server.h"
#include "testing/pg/sql_matchers.h"
#include "testing/pg/temp_database.h"

namespace database {
namespace {

using namespace std::chrono_literals;

class PoolTest : public tmtest::PgDatabaseTest {
 protected:
  std::shared_ptr<Pool> OpenPool(Options opts, bool log_sql = false) {
    auto pool = Open(ctx(), opts, log_sql);
    EXPECT_OK(pool);
    return pool.ok() ? *pool : nullptr;
  }
};

TEST_F(PoolTest, UnreachableServerFailsThePingAndTheErrorHoldsNoPassword) {
  Options opts = db().Options();
  opts.host = "/nonexistent-socket-dir";
  opts.password = core::Secret("s3cret-pass");
  auto pool = Open(ctx(), opts, false);
  ASSERT_THAT(pool, tmtest::ErrorTextIs(::testing::StartsWith("failed to ping database: ")));
  EXPECT_EQ(pool.error().text().find("s3cret-pass"), std::string::npos);
  // A failure of the moment, told apart from a refused statement.
  EXPECT_TRUE(IsUnreachable(pool.error()));
}

TEST_F(PoolTest, ValuesCannotChangeOtherConnectionParameters) {
  // Each value reaches libpq as its own keyword: a space or quote is part of the value, and a
  // value shaped like a connection text is not parsed.
  // Roles belong to the whole server: one per test database.
  std::string role = "odd user " + db().name();
  ASSERT_FALSE(db().Exec("CREATE ROLE \"" + role + "\" LOGIN PASSWORD 'pa ss''word'"));
  Options opts = db().Options();
  opts.username = role;
  opts.password = core::Secret("pa ss'word");
  auto pool = OpenPool(opts);
  ASSERT_TRUE(pool);
  auto row = pool->QueryRow(ctx(), "SELECT current_user || '@' || current_database()", {});
  ASSERT_OK(row);
  EXPECT_EQ(row->Value(0).value(), role + "@" + db().name());
  (void)pool->Close();
  EXPECT_FALSE(db().Exec("DROP ROLE \"" + role + "\""));

  Options injected = db().Options();
  injected.name = "postgres host=/elsewhere";
  auto bad = Open(ctx(), injected, false);
  ASSERT_THAT(bad, tmtest::ErrorHasText("database \"postgres host=/elsewhere\" does not exist"));
}

TEST_F(PoolTest, StatementsBindParametersAndReportServerErrors) {
  auto pool = OpenPool(db().Options());
  ASSERT_TRUE(pool);
  auto row = pool->QueryRow(ctx(), "SELECT $1::text || $2::text, $3::text IS NULL",
                            {Param::Text("'; DROP TABLE x; --"), Param::Text("?"), Param::Null()});
  ASSERT_OK(row);
  EXPECT_EQ(row->Value(0).value(), "'; DROP TABLE x; --?");
  EXPECT_EQ(row->Value(1).value(), "t");

  auto none = pool->QueryRow(ctx(), "SELECT 1 WHERE false", {});
  ASSERT_THAT(none, tmtest::ErrorIs(kNoRows));

  auto bad = pool->Exec(ctx(), "SELECT * FROM missing_table", {});
  ASSERT_THAT(bad, tmtest::ErrorTextIs(
                       "ERROR: relation \"missing_table\" does not exist (SQLSTATE 42P01)"));
  EXPECT_TRUE(HasSQLState(bad.error(), "42P01"));
  EXPECT_FALSE(IsUnreachable(bad.error()));

  auto affected =
      pool->Exec(ctx(), "CREATE TABLE t (v int); INSERT INTO t SELECT generate_series(1, 3)", {});
  ASSERT_OK(affected);
  EXPECT_EQ(*affected, 3);
}

TEST_F(PoolTest, CancelledContextCancelsTheRunningStatement) {
  auto pool = OpenPool(db().Options());
  ASSERT_TRUE(pool);
  auto [ctx, cancel] = core::WithCancel(this->ctx());
  auto started = std::chrono::steady_clock::now();
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto r = pool->Exec(ctx, "SELECT pg_sleep(30)", {});
  canceller.join();
  ASSERT_THAT(r, tmtest::ErrorIs(core::kCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The connection went back healthy and serves the next statement.
  EXPECT_OK(pool->Exec(this->ctx(), "SELECT 1", {}));
  EXPECT_EQ(pool->stats().opened_total, 1);

  // An ended context runs nothing.
  auto ended = pool->Exec(ctx, "SELECT 1", {});
  EXPECT_TRUE(core::Is(ended.error(), core::kCanceled));
}

TEST_F(PoolTest, LimitsBoundOpenAndIdleConnections) {
  Options opts = db().Options();
  opts.max_open_conns = 1;
  auto pool = OpenPool(opts);
  ASSERT_TRUE(pool);
  auto held = pool->Acquire(ctx());
  ASSERT_OK(held);
  // A second borrower waits for the one connection, and gives up when its context ends.
  auto [ctx, cancel] = clocking::WithTimeout(this->ctx(), 200ms);
  auto waited = pool->Acquire(ctx);
  ASSERT_THAT(waited, tmtest::ErrorIs(core::kDeadlineExceeded));
  // ... or gets it as soon as it is given back.
  auto later = std::async(std::launch::async, [&] { return pool->Acquire(this->ctx()).ok(); });
  std::this_thread::sleep_for(50ms);
  held->Release();
  EXPECT_TRUE(later.get());
  EXPECT_EQ(pool->stats().opened_total, 1);

  Options idle = db().Options();
  idle.max_idle_conns = 1;
  auto pool2 = OpenPool(idle);
  ASSERT_TRUE(pool2);
  {
    auto a = pool2->Acquire(this->ctx());
    auto b = pool2->Acquire(this->ctx());
    auto c = pool2->Acquire(this->ctx());
    ASSERT_OK(a);
    ASSERT_OK(b);
    ASSERT_OK(c);
    EXPECT_EQ(pool2->stats().open, 3);
  }
  EXPECT_EQ(pool2->stats().open, 1);
  EXPECT_EQ(pool2->stats().idle, 1);

  Options life = db().Options();
  life.max_conn_lifetime = 1ns;  // every connection is too old when it comes back
  auto pool3 = OpenPool(life);
  ASSERT_TRUE(pool3);
  EXPECT_OK(pool3->Exec(this->ctx(), "SELECT 1", {}));
  EXPECT_EQ(pool3->stats().open, 0);
  EXPECT_OK(pool3->Exec(this->ctx(), "SELECT 1", {}));
  EXPECT_EQ(pool3->stats().opened_total, 3);  // the ping's and one per statement
}

// Borrows `n` connections at once and gives them all back.
void BorrowAtOnce(Pool& pool, const core::Context& ctx, int n) {
  std::vector<PooledConn> held;
  for (int i = 0; i < n; ++i) {
    auto c = pool.Acquire(ctx);
    ASSERT_OK(c);
    held.push_back(std::move(*c));
  }
}

TEST_F(PoolTest, BurstsOfConcurrentWorkReuseTheirSessions) {
  // Opening a session costs the server a process start: a burst as wide as the control API's
  // (32 requests at once) must find the sessions of the previous burst still open.
  clocking::FakeClock clock;
  Options opts = db().Options();
  opts.clock = &clock;
  auto pool = OpenPool(opts);
  ASSERT_TRUE(pool);
  BorrowAtOnce(*pool, ctx(), 32);
  const int64_t opened = pool->stats().opened_total;
  EXPECT_EQ(pool->stats().idle, 32);
  clock.Advance(500ms);
  BorrowAtOnce(*pool, ctx(), 32);
  EXPECT_EQ(pool->stats().opened_total, opened) << "the second burst opened sessions anew";

  // Once the burst is over, the sessions nobody borrowed for a minute are closed, but for a few
  // kept for the next statement.
  clock.Advance(59s);
  ASSERT_OK(pool->Exec(ctx(), "SELECT 1", {}));
  EXPECT_EQ(pool->stats().idle, 32) << "not yet a minute";
  clock.Advance(1s);
  ASSERT_OK(pool->Exec(ctx(), "SELECT 1", {}));
  EXPECT_EQ(pool->stats().idle, 2);
  EXPECT_EQ(pool->stats().open, 2);
  EXPECT_EQ(pool->stats().opened_total, opened);

  // A configured cap is kept as it is: the operator's idle lifetime governs those sessions.
  Options capped = db().Options();
  capped.clock = &clock;
  capped.max_idle_conns = 4;
  auto pool2 = OpenPool(capped);
  ASSERT_TRUE(pool2);
  BorrowAtOnce(*pool2, ctx(), 6);
  clock.Advance(1h);
  ASSERT_OK(pool2->Exec(ctx(), "SELECT 1", {}));
  EXPECT_EQ(pool2->stats().idle, 4);
}

TEST_F(PoolTest, ClosedPoolRefusesWork) {
  auto pool = OpenPool(db().Options());
  ASSERT_TRUE(pool);
  EXPECT_FALSE(pool->Close());
  auto r = pool->Exec(ctx(), "SELECT 1", {});
  EXPECT_TRUE(core::Is(r.error(), kDatabaseClosed));
}

TEST_F(PoolTest, TracingLogsEachStatementOnceAndMasksSecrets) {
  tmtest::LogCapture logs;
  auto ctx = logcore::WithLogger(this->ctx(), logs.logger().Named("app"));
  auto traced = Open(ctx, db().Options(), true);
  ASSERT_OK(traced);
  auto pool = *traced;
  logs.Clear();

  Param secret = Param::Text("enc:v1:abc");
  secret.secret = true;
  ASSERT_OK(pool->Exec(ctx, "SELECT $1::text, $2::text, $3::text",
                       {Param::Text("plain"), secret, Param::Null()}));
  ASSERT_OK(pool->Exec(ctx, "SELECT 1", {}));
  ASSERT_THAT(pool->Exec(ctx, "SELECT * FROM missing_table WHERE a = $1", {Param::Int(7)}),
              tmtest::ErrorHasText("relation \"missing_table\" does not exist"));

  auto records = logs.Records();
  ASSERT_EQ(records.size(), 3u);
  struct Want {
    logcore::Level level;
    const char* message;
    std::vector<std::string> keys;
    const char* args;
  };
  const Want want[] = {
      {logcore::Level::kDebug,
       "query",
       {"sql", "duration", "args"},
       R"(["plain","[masked]","NULL"])"},
      {logcore::Level::kDebug, "query", {"sql", "duration"}, nullptr},
      {logcore::Level::kError, "query failed", {"sql", "duration", "args", "error"}, R"(["7"])"},
  };
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].logger, "app.db");
    EXPECT_EQ(records[i].level, want[i].level);
    EXPECT_EQ(records[i].message, want[i].message);
    std::vector<std::string> keys;
    for (const auto& f : records[i].fields) keys.push_back(f.key);
    EXPECT_EQ(keys, want[i].keys) << i;
    if (want[i].args) {
      EXPECT_EQ(tmtest::LogCapture::FieldJSON(records[i], "args").value_or(""), want[i].args);
    }
  }
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(records[1], "sql").value_or(""), "\"SELECT 1\"");

  // Without the switch nothing is traced.
  auto quiet = Open(ctx, db().Options(), false);
  ASSERT_OK(quiet);
  logs.Clear();
  ASSERT_OK((*quiet)->Exec(ctx, "SELECT 1", {}));
  EXPECT_TRUE(logs.Records().empty());
}

TEST_F(PoolTest, ConnectionLifetimesRunOnTheOptionsClock) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::nanoseconds Options::*limit;
    std::chrono::nanoseconds value;
  };
  const Case cases[] = {
      {"idle time", &Options::max_idle_lifetime, 10min},
      {"age", &Options::max_conn_lifetime, 10min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clocking::FakeClock clock;
    Options opts = db().Options();
    opts.clock = &clock;
    opts.*c.limit = c.value;
    auto pool = OpenPool(opts);
    ASSERT_TRUE(pool);
    clock.Advance(c.value - 1s);
    ASSERT_OK(pool->Exec(ctx(), "SELECT 1", {}));
    EXPECT_EQ(pool->stats().opened_total, 1) << "the ping's connection is reused";
    clock.Advance(c.value);
    ASSERT_OK(pool->Exec(ctx(), "SELECT 1", {}));
    EXPECT_EQ(pool->stats().opened_total, 2) << "past the limit a new one is opened";
  }

  Options no_clock = db().Options();
  no_clock.clock = nullptr;
  EXPECT_THROW((void)Open(ctx(), no_clock, false), std::logic_error);
}

TEST_F(PoolTest, ConnectionIdleForASecondIsCheckedBeforeReuse) {
  using namespace std::chrono_literals;
  clocking::FakeClock clock;
  Options opts = db().Options();
  opts.clock = &clock;
  auto pool = OpenPool(opts);
  ASSERT_TRUE(pool);
  auto pid = pool->QueryRow(ctx(), "SELECT pg_backend_pid()", {});
  ASSERT_OK(pid);
  // The server's record of the last statement of our one connection.
  const std::string last_statement =
      "SELECT query FROM pg_stat_activity WHERE pid = " + std::string(*pid->Value(0));
  const std::string before = db().QueryValue(last_statement).value();
  ASSERT_EQ(before, "SELECT pg_backend_pid()");

  clock.Advance(999ms);
  ASSERT_OK(pool->Acquire(ctx()));
  EXPECT_EQ(db().QueryValue(last_statement).value(), before) << "lent as it is";
  clock.Advance(1s);
  ASSERT_OK(pool->Acquire(ctx()));
  EXPECT_NE(db().QueryValue(last_statement).value(), before) << "a round trip checked it";
  EXPECT_EQ(pool->stats().opened_total, 1);
}

TEST_F(PoolTest, StatementThatReachedTheServerIsNeverSentTwice) {
  auto pool = OpenPool(db().Options());
  ASSERT_TRUE(pool);
  ASSERT_OK(pool->Exec(ctx(), "CREATE SEQUENCE s", {}));
  // The session ends while the statement runs; a sequence keeps what a statement took even
  // when its transaction is lost, so a second run would show.
  auto r = pool->Exec(ctx(), "SELECT nextval('s'), pg_terminate_backend(pg_backend_pid())", {});
  ASSERT_THAT(r, tmtest::HasSqlState("57P01"));
  EXPECT_TRUE(IsUnreachable(r.error()));
  EXPECT_EQ(db().QueryValue("SELECT last_value FROM s").value(), "1");
  // The lost connection was not given back: the next statement gets a working one.
  EXPECT_OK(pool->Exec(ctx(), "SELECT 1", {}));
}

// A pool over a PostgreSQL server of the test's own, which the test restarts.
class PoolRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = tmtest::PgServer::Start();
    ASSERT_OK(server);
    server_ = std::move(*server);
    Options opts = server_->Options();
    opts.clock = &clock_;
    opts.max_idle_conns = 3;
    auto pool = Open(ctx_, opts, false);
    ASSERT_OK(pool);
    pool_ = *pool;
    ASSERT_OK(pool_->Exec(ctx_, "CREATE TABLE t (v int)", {}));
  }
  // Borrows three connections at once and gives them back: three idle sessions.
  void FillIdle() {
    std::vector<PooledConn> held;
    for (int i = 0; i < 3; ++i) {
      auto c = pool_->Acquire(ctx_);
      ASSERT_OK(c);
      held.push_back(std::move(*c));
    }
  }

  core::Context ctx_ = core::Context::Background();
  clocking::FakeClock clock_;
  std::unique_ptr<tmtest::PgServer> server_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(PoolRestartTest, ARestartCostsNoFailedOperation) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    clocking::Duration idle;  // how long the pool's connections sat before the operation
    std::function<core::Error()> operation;
  };
  const Case cases[] = {
      {"statement", 0s, [&] { return pool_->Exec(ctx_, "INSERT INTO t VALUES (1)", {}).error(); }},
      {"query", 0s, [&] { return pool_->QueryRow(ctx_, "SELECT count(*) FROM t", {}).error(); }},
      {"transaction", 0s,
       [&] {
         return TxManager(pool_, std::nullopt)
             .WithTx(ctx_, [](const core::Context& c, Executor& ex) {
               return ex.Exec(c, "INSERT INTO t VALUES (2)", {}).error();
             });
       }},
      {"statement after a long idle time", 1h,
       [&] { return pool_->Exec(ctx_, "INSERT INTO t VALUES (3)", {}).error(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FillIdle();
    ASSERT_FALSE(server_->Restart());
    clock_.Advance(c.idle);
    core::Error err = c.operation();
    EXPECT_FALSE(err) << err.text();
  }
  auto rows = pool_->QueryRow(ctx_, "SELECT string_agg(v::text, ',' ORDER BY v) FROM t", {});
  ASSERT_OK(rows);
  EXPECT_EQ(rows->Value(0).value_or(""), "1,2,3");

  // With the server gone for good, an operation fails instead of waiting, and says the server
  // could not be reached (a failure of the moment, which a task leaves for a later delivery),
  // in a transaction too.
  FillIdle();
  ASSERT_FALSE(server_->Stop());
  auto gone = pool_->Exec(ctx_, "SELECT 1", {});
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsUnreachable(gone.error())) << gone.error().text();
  core::Error in_tx =
      TxManager(pool_, std::nullopt).WithTx(ctx_, [](const core::Context& c, Executor& ex) {
        return ex.Exec(c, "SELECT 1", {}).error();
      });
  EXPECT_TRUE(IsUnreachable(in_tx)) << in_tx.text();
}

}  // namespace
}  // namespace database
