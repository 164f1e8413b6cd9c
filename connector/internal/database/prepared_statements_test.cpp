// Statements with parameters, and single SELECTs without, are prepared once per connection: what
// the server holds, and what happens when the prepared form goes stale or the limit is reached.
#include <gtest/gtest.h>

#include <string>

#include "connector/internal/database/conn.h"
#include "connector/internal/database/errors.h"
#include "connector/internal/database/open.h"
#include "connector/internal/database/tx.h"
#include "testing/error_matchers.h"
#include "testing/pg/sql_matchers.h"
#include "testing/pg/temp_database.h"

namespace database {
namespace {

class PreparedStatementsTest : public tmtest::PgDatabaseTest {
 protected:
  // A pool of one connection, so that every statement meets the same session.
  std::shared_ptr<Pool> OneConnection() {
    Options opts = db().Options();
    opts.max_open_conns = 1;
    opts.max_idle_conns = 1;
    auto pool = Open(ctx(), opts, false);
    EXPECT_OK(pool);
    return pool.ok() ? *pool : nullptr;
  }
  // The statements the session holds whose text is `sql` (or all, for an empty text), this
  // count's own left out.
  int Held(Pool& pool, const std::string& sql = "") {
    auto row = pool.QueryRow(ctx(),
                             "SELECT count(*) FROM pg_prepared_statements WHERE statement NOT "
                             "LIKE '%pg_prepared_statements%'" +
                                 (sql.empty() ? "" : " AND statement = '" + sql + "'"),
                             {});
    EXPECT_OK(row);
    return row.ok() ? std::stoi(std::string(*row->Value(0))) : -1;
  }
  // A table of one row whose columns the tests add to.
  void MakeShapes() {
    ASSERT_FALSE(db().Exec("CREATE TABLE shapes (id int PRIMARY KEY, a text)"));
    ASSERT_FALSE(db().Exec("INSERT INTO shapes VALUES (1, 'one')"));
  }
  std::string One(Pool& pool, const std::string& sql, const Params& params) {
    auto row = pool.QueryRow(ctx(), sql, params);
    EXPECT_OK(row) << sql;
    return row.ok() && row->Value(0) ? std::string(*row->Value(0)) : "<none>";
  }
};

TEST_F(PreparedStatementsTest, AStatementIsPreparedOnceAndBoundOnEveryCall) {
  auto pool = OneConnection();
  ASSERT_TRUE(pool);
  const std::string sql = "SELECT $1::int + 1";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(One(*pool, sql, {Param::Int(i)}), std::to_string(i + 1));
  EXPECT_EQ(Held(*pool, sql), 1);
  // Without parameters a single SELECT is prepared too; a batch goes by the simple protocol.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(One(*pool, " select 7", {}), "7");
  EXPECT_EQ(Held(*pool, " select 7"), 1);
  ASSERT_OK(pool->Exec(ctx(), "SELECT 8; SELECT 9", {}));
  EXPECT_EQ(One(*pool, "SELECT ';'", {}), ";");
  EXPECT_EQ(Held(*pool), 2);
}

TEST_F(PreparedStatementsTest, AStaleStatementIsSentAgainOutsideATransaction) {
  auto pool = OneConnection();
  ASSERT_TRUE(pool);
  MakeShapes();
  const std::string sql = "SELECT * FROM shapes WHERE id = $1";
  auto cols = [&] {
    auto row = pool->QueryRow(ctx(), sql, {Param::Int(1)});
    EXPECT_OK(row);
    // A prepared SELECT without parameters goes the same way.
    auto all = pool->QueryRow(ctx(), "SELECT * FROM shapes", {});
    EXPECT_OK(all);
    EXPECT_EQ(all.ok() ? all->Columns() : -1, row.ok() ? row->Columns() : -2);
    return row.ok() ? row->Columns() : -1;
  };
  EXPECT_EQ(cols(), 2);
  // The result's shape changes under the prepared statement.
  ASSERT_FALSE(db().Exec("ALTER TABLE shapes ADD COLUMN b text"));
  EXPECT_EQ(cols(), 3);
  EXPECT_EQ(cols(), 3);
  // The session loses its statements.
  ASSERT_OK(pool->Exec(ctx(), "DEALLOCATE ALL", {}));
  EXPECT_EQ(cols(), 3);
  EXPECT_EQ(cols(), 3);
}

TEST_F(PreparedStatementsTest, AStaleStatementInATransactionFailsItWithTheServersError) {
  auto pool = OneConnection();
  ASSERT_TRUE(pool);
  MakeShapes();
  const std::string sql = "SELECT * FROM shapes WHERE id = $1";
  ASSERT_OK(pool->QueryRow(ctx(), sql, {Param::Int(1)}));
  ASSERT_FALSE(db().Exec("ALTER TABLE shapes ADD COLUMN b text"));
  TxManager tx(pool, TxOptions{1, false});
  core::Error err = tx.WithTx(ctx(), [&](const core::Context& c, Executor& ex) -> core::Error {
    auto row = ex.QueryRow(c, sql, {Param::Int(1)});
    return row.ok() ? core::Error() : row.error();
  });
  ASSERT_THAT(err, tmtest::HasSqlState("0A000"));
  // The statement was forgotten: the next call, outside the transaction, prepares it anew.
  auto row = pool->QueryRow(ctx(), sql, {Param::Int(1)});
  ASSERT_OK(row);
  EXPECT_EQ(row->Columns(), 3);
}

TEST_F(PreparedStatementsTest, TextsPastTheLimitRunUnprepared) {
  auto pool = OneConnection();
  ASSERT_TRUE(pool);
  const int n = Conn::kMaxPrepared + 20;
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(One(*pool, "SELECT $1::int + " + std::to_string(i), {Param::Int(1)}),
              std::to_string(i + 1));
  }
  EXPECT_EQ(Held(*pool), Conn::kMaxPrepared);
}

TEST_F(PreparedStatementsTest, AStatementTheServerRefusesFailsWithItsErrorAndKeepsNoName) {
  auto pool = OneConnection();
  ASSERT_TRUE(pool);
  auto bad = pool->QueryRow(ctx(), "SELECT $1::int FROM no_such_table", {Param::Int(1)});
  ASSERT_THAT(bad, tmtest::HasSqlState("42P01"));
  EXPECT_EQ(Held(*pool), 0);
  EXPECT_EQ(One(*pool, "SELECT $1::int * 2", {Param::Int(21)}), "42");
}

}  // namespace
}  // namespace database
