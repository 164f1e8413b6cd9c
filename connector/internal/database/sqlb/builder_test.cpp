/*
 * Checks the builder's output text and argument count for each statement kind. It also checks the
 * error texts for statements missing a required part and for mismatched placeholders.
 */
#include "connector/internal/database/sqlb/builder.h"

#include <gtest/gtest.h>

#include "testing/error_matchers.h"

namespace sqlb {
namespace {

TEST(BuilderTest, StatementsNumberTheirPlaceholdersInOrder) {
  struct Case {
    core::Result<Query> q;
    std::string sql;
    size_t args;
  };
  // In the Insert case the count is 2. The Raw fragments bring no args, the quoted 'what?' is not
  // a placeholder, and the conflict SET's NULL takes $2 after VALUES' $1. In the Update case,
  // Raw's two args follow the SET value and become $2 and $3.
  const Case cases[] = {
      {Select("*")
           .From("t")
           .Where(And({Eq("a", Param::Text("x")), In("b", {Param::Int(1), Param::Int(2)})}))
           .OrderBy("created_at DESC")
           .Limit(1)
           .Build(),
       "SELECT * FROM t WHERE (a = $1) AND (b IN ($2,$3)) ORDER BY created_at DESC LIMIT 1", 3},
      {Select("id").From("t").Where(Eq("a", Param::Text("x"))).ForUpdate().Build(),
       "SELECT id FROM t WHERE a = $1 FOR UPDATE", 1},
      {Insert("t")
           .Set("a", Param::Text("x"))
           .Set("b", Raw("now()"))
           .OnConflictDoUpdate("k", {{"a", Raw("EXCLUDED.a")}, {"c", Param::Null()}},
                               Raw("t.s = 'what?'"))
           .Returning("*")
           .Build(),
       "INSERT INTO t (a,b) VALUES ($1,now()) ON CONFLICT (k) DO UPDATE SET a = EXCLUDED.a, c = "
       "$2 WHERE t.s = 'what?' RETURNING *",
       2},
      {Update("t")
           .Set("a", Param::Text("x"))
           .Where(Raw("id = ? OR ? IS NULL", {Param::Int(1), Param::Null()}))
           .Build(),
       "UPDATE t SET a = $1 WHERE id = $2 OR $3 IS NULL", 3},
      {Delete("t").Where(Eq("id", Param::Int(1))).Returning("*").Build(),
       "DELETE FROM t WHERE id = $1 RETURNING *", 1},
  };
  for (const auto& c : cases) {
    // ASSERT stops at a case that failed to build, before its Query is dereferenced.
    ASSERT_OK(c.q);
    EXPECT_EQ(c.q->sql, c.sql);
    EXPECT_EQ(c.q->args.size(), c.args);
  }
}

// Each incomplete statement fails on its own check before any numbering. The Raw case reaches the
// count check in Build.
TEST(BuilderTest, IncompleteStatementsFailToBuild) {
  EXPECT_EQ(Update("t").Build().error().text(),
            "update statements must have at least one Set clause");
  EXPECT_EQ(Insert("t").Build().error().text(), "insert statements must have at least one value");
  EXPECT_EQ(Select("*").Build().error().text(), "select statements must specify a table");
  EXPECT_EQ(Build(Raw("a = ? AND b = ?", {Param::Int(1)})).error().text(),
            "statement has 2 placeholders but 1 arguments");
}

}  // namespace
}  // namespace sqlb
