/*
 * Tests BeginStatement's mapping of isolation numbers. Against a temporary PostgreSQL database
 * with a one-column table t, it also checks that TxManager commits only a successful function and
 * rolls back on returned errors, failed statements and exceptions. Further tests cover how options
 * merge with the defaults, that a finished Tx refuses more work, and that a COMMIT turned into a
 * rollback is reported as an error.
 */
#include "connector/internal/database/tx.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "connector/internal/database/errors.h"
#include "testing/error_matchers.h"
#include "testing/pg/sql_matchers.h"
#include "testing/pg/temp_database.h"

namespace database {
namespace {

TEST(BeginStatementTest, MapsIsolationNumbersAndRefusesTheRest) {
  struct Case {
    TxOptions opts;
    std::string want;  // the statement, or the error text
  };
  const Case cases[] = {
      {{0, false}, "BEGIN"},
      {{1, false}, "BEGIN ISOLATION LEVEL READ UNCOMMITTED"},
      {{2, false}, "BEGIN ISOLATION LEVEL READ COMMITTED"},
      {{4, false}, "BEGIN ISOLATION LEVEL REPEATABLE READ"},
      {{5, false}, "BEGIN ISOLATION LEVEL REPEATABLE READ"},
      {{6, true}, "BEGIN ISOLATION LEVEL SERIALIZABLE READ ONLY"},
      {{0, true}, "BEGIN READ ONLY"},
      {{3, false}, "unsupported isolation: 3"},
      {{7, false}, "unsupported isolation: 7"},
      {{-1, false}, "unsupported isolation: -1"},
  };
  for (const auto& c : cases) {
    auto s = BeginStatement(c.opts);
    // The result is either the statement or the error text, compared with the one expected string;
    // the isolation number is printed to identify a failing case.
    EXPECT_EQ(s.ok() ? *s : s.error().text(), c.want) << c.opts.isolation;
  }
}

class TxTest : public tmtest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skipped or failed base setup returns before creating the table.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_OK(pool()->Exec(ctx(), "CREATE TABLE t (v int)", {}));
  }
  // Returns the row count as text, for example "1".
  std::string Count() { return db().QueryValue("SELECT count(*) FROM t").value(); }
  core::Error Insert(const core::Context& c, Executor& ex) {
    return ex.Exec(c, "INSERT INTO t VALUES (1)", {}).error();
  }
};

TEST_F(TxTest, CommitsOnSuccessAndLeavesNothingOnFailureOrFault) {
  // Isolation 2 makes every transaction here read committed.
  TxManager tm(pool(), TxOptions{2, false});
  EXPECT_FALSE(
      tm.WithTx(ctx(), [&](const core::Context& c, Executor& ex) { return Insert(c, ex); }));
  EXPECT_EQ(Count(), "1");

  core::Error boom = core::New("boom");
  core::Error err = tm.WithTx(ctx(), [&](const core::Context& c, Executor& ex) -> core::Error {
    if (core::Error e = Insert(c, ex)) return e;
    return boom;
  });
  EXPECT_EQ(err, boom);  // returned as it is, not wrapped
  // Still one row: the insert made before boom was rolled back.
  EXPECT_EQ(Count(), "1");

  EXPECT_THROW((void)tm.WithTx(ctx(),
                               [&](const core::Context& c, Executor& ex) -> core::Error {
                                 (void)Insert(c, ex);
                                 // The insert has already run when the function throws, and WithTx
                                 // must roll it back before the exception reaches EXPECT_THROW.
                                 throw std::runtime_error("fault");
                               }),
               std::runtime_error);
  EXPECT_EQ(Count(), "1");
  // The connection went back clean: no transaction left open on it.
  EXPECT_EQ(pool()->stats().open, pool()->stats().idle);
}

TEST_F(TxTest, StatementFailureInsideIsReturnedAndRolledBack) {
  TxManager tm(pool(), std::nullopt);
  core::Error err = tm.WithTx(ctx(), [&](const core::Context& c, Executor& ex) -> core::Error {
    if (core::Error e = Insert(c, ex)) return e;
    return ex.Exec(c, "SELECT * FROM missing_table", {}).error();
  });
  // The failing statement's own SQLSTATE comes back unwrapped.
  ASSERT_THAT(err, tmtest::HasSqlState("42P01"));
  // Zero rows: the insert made before the failing statement was rolled back with it.
  EXPECT_EQ(Count(), "0");
}

TEST_F(TxTest, OptionsComeFromTheDefaultsUnlessTheCallerNamesThem) {
  // Reports the transaction's isolation and read-only settings as one string such as "serializable
  // off", or the error text if the transaction could not run.
  auto level = [&](const TxManager& tm, std::optional<TxOptions> opts) {
    std::string got;
    core::Error err =
        tm.WithTxOpts(ctx(), opts, [&](const core::Context& c, Executor& ex) -> core::Error {
          auto row = ex.QueryRow(c,
                                 "SELECT current_setting('transaction_isolation') || ' ' || "
                                 "current_setting('transaction_read_only')",
                                 {});
          if (!row.ok()) return row.error();
          got = std::string(row->Value(0).value());
          return {};
        });
    return err ? err.text() : got;
  };
  TxManager serializable(pool(), TxOptions{6, false});
  TxManager plain(pool(), std::nullopt);
  EXPECT_EQ(level(serializable, std::nullopt), "serializable off");
  // Isolation 0 takes the default's 6, and read-only true is kept.
  EXPECT_EQ(level(serializable, TxOptions{0, true}), "serializable on");
  // An isolation the caller names overrides the default.
  EXPECT_EQ(level(serializable, TxOptions{2, false}), "read committed off");
  EXPECT_EQ(level(plain, std::nullopt), "read committed off");  // the server's default
  EXPECT_EQ(level(plain, TxOptions{4, false}), "repeatable read off");
  // The default isolation 3 fails in BeginStatement, so the function never runs and the error text
  // is returned.
  EXPECT_EQ(level(TxManager(pool(), TxOptions{3, false}), std::nullopt),
            "unsupported isolation: 3");
}

TEST_F(TxTest, FinishedTransactionRefusesFurtherWork) {
  auto tx = Tx::Begin(ctx(), pool(), TxOptions{});
  ASSERT_OK(tx);
  // Commit succeeds once; after that each operation must return kTxDone.
  ASSERT_FALSE((*tx)->Commit(ctx()));
  EXPECT_TRUE(core::Is((*tx)->Exec(ctx(), "SELECT 1", {}).error(), kTxDone));
  EXPECT_TRUE(core::Is((*tx)->Rollback(), kTxDone));
  EXPECT_TRUE(core::Is((*tx)->Commit(ctx()), kTxDone));
}

TEST_F(TxTest, CommitOfAFailedTransactionIsAnError) {
  TxManager tm(pool(), std::nullopt);
  // The statement's error is swallowed by the function; the server then turns COMMIT into a
  // rollback, which must not count as success.
  core::Error err = tm.WithTx(ctx(), [&](const core::Context& c, Executor& ex) -> core::Error {
    (void)Insert(c, ex);
    (void)ex.Exec(c, "SELECT * FROM missing_table", {});
    return {};
  });
  ASSERT_THAT(err, tmtest::ErrorTextIs("commit unexpectedly resulted in rollback"));
  // Zero rows: the server rolled back the insert together with the failed statement.
  EXPECT_EQ(Count(), "0");
}

}  // namespace
}  // namespace database
