#include "connector/internal/database/row_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "connector/internal/database/open.h"
#include "testing/error_matchers.h"
#include "testing/pg/temp_database.h"

namespace database {
namespace {

class RowReaderTest : public tmtest::PgDatabaseTest {};

// Every row of a result read as a record; the columns' texts ("<null>" for NULL) or the read's
// error, a line per row.
std::vector<std::string> ReadAll(const Rows& rows, ColumnPlan* plan,
                                 const std::function<std::vector<std::string>(int)>& columns) {
  std::vector<std::string> out;
  for (int i = 0; i < rows.size(); ++i) {
    const Row row = rows[i];
    RowReader r(row, "test.Record", plan);
    std::string line;
    for (const std::string& column : columns(i)) {
      std::optional<std::string> v;
      r.OptText(column, v);
      line += column + "=" + v.value_or("<null>") + " ";
    }
    if (core::Error err = r.Finish()) line = err.text();
    out.push_back(line);
  }
  return out;
}

// A plan learnt from a result's first row reads its other rows as the search by name does,
// whatever the record takes and in whatever order.
TEST_F(RowReaderTest, APlanReadsEveryRowAsTheSearchByName) {
  auto pool = Open(ctx(), db().Options(), false);
  ASSERT_OK(pool);
  std::string wide = "SELECT ";
  std::vector<std::string> wide_columns;
  for (int i = 0; i < 70; ++i) {
    wide_columns.push_back("c" + std::to_string(i));
    wide += (i > 0 ? ", " : "") + std::to_string(i) + " AS c" + std::to_string(i);
  }
  const std::string three = "SELECT * FROM (VALUES (1, 'x'), (2, 'y'), (3, NULL)) v(a, b)";
  // Each case reads the three rows of `three`, taking the columns it names for each row.
  using Columns = std::vector<std::string>;
  struct Case {
    std::string name;
    std::vector<Columns> columns;
    std::vector<std::string> want;
  };
  const std::string unread = "missing destination name b in test.Record";
  const std::vector<Case> cases = {
      {"in the result's order",
       {{"a", "b"}, {"a", "b"}, {"a", "b"}},
       {"a=1 b=x ", "a=2 b=y ", "a=3 b=<null> "}},
      {"in another order from the second row on",
       {{"a", "b"}, {"b", "a"}, {"b", "a"}},
       {"a=1 b=x ", "b=y a=2 ", "b=<null> a=3 "}},
      {"against the result's order",
       {{"b", "a"}, {"b", "a"}, {"b", "a"}},
       {"b=x a=1 ", "b=y a=2 ", "b=<null> a=3 "}},
      {"a column the record leaves unread",
       {{"a", "b"}, {"a"}, {"a", "b"}},
       {"a=1 b=x ", unread, "a=3 b=<null> "}},
      {"a column the result lacks",
       {{"a", "b"}, {"a", "b"}, {"a", "z"}},
       {"a=1 b=x ", "a=2 b=y ", "missing column z for test.Record"}},
      {"a column read twice and another not at all",
       {{"a", "a"}, {"a", "a"}, {"a", "a"}},
       {unread, unread, unread}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = (*pool)->Query(ctx(), three, {});
    ASSERT_OK(rows);
    auto columns = [&](int row) { return c.columns[static_cast<size_t>(row)]; };
    ColumnPlan plan;
    const auto by_name = ReadAll(*rows, nullptr, columns);
    EXPECT_EQ(ReadAll(*rows, &plan, columns), by_name);
    EXPECT_EQ(by_name, c.want);
  }
  // A result wider than a word: its first row read whole, its second without its last column.
  auto rows = (*pool)->Query(ctx(), wide + " UNION ALL " + wide, {});
  ASSERT_OK(rows);
  auto columns = [&](int row) {
    auto all = wide_columns;
    if (row == 1) all.pop_back();
    return all;
  };
  ColumnPlan plan;
  const auto wide_rows = ReadAll(*rows, &plan, columns);
  EXPECT_EQ(wide_rows, ReadAll(*rows, nullptr, columns));
  ASSERT_EQ(wide_rows.size(), 2u);
  EXPECT_EQ(wide_rows[0].substr(0, 14), "c0=0 c1=1 c2=2");
  EXPECT_EQ(wide_rows[1], "missing destination name c69 in test.Record");
  EXPECT_OK((*pool)->Close());
}

}  // namespace
}  // namespace database
