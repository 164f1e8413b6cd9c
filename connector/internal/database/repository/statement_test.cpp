/*
 * Tests the statement helpers (QueryOne, Exec, QueryAll, ForEachRow and Format) against an
 * executor that returns scripted results and counts the statements it receives. Each helper is
 * given a query, or the builder's error, and a Steps value holding a build label, a run label and
 * optionally a not-found sentinel. The tests check which label prefixes each failure, that a
 * builder error never reaches the executor, and that labels are only produced for errors.
 */
#include "connector/internal/database/repository/statement.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include "connector/internal/database/enums.h"

namespace repository {
namespace {

using database::Row;
using database::Rows;

// Rows of one text column "v", made on the client side.
Rows TextRows(const std::vector<std::string>& values) {
  // The result is built on the client without a connection; PQsetvalue at row i grows the row
  // count, so the values become rows in order. The shared_ptr deleter calls PQclear when the last
  // owner lets go.
  PGresult* res = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  PGresAttDesc col{};
  col.name = const_cast<char*>("v");
  col.format = 0;
  PQsetResultAttrs(res, 1, &col);
  for (size_t i = 0; i < values.size(); ++i) {
    PQsetvalue(res, static_cast<int>(i), 0, const_cast<char*>(values[i].c_str()),
               static_cast<int>(values[i].size()));
  }
  return Rows(std::shared_ptr<const PGresult>(
      res, [](const PGresult* r) { PQclear(const_cast<PGresult*>(r)); }));
}

// Answers every statement with the scripted result and counts the statements.
class ScriptedExecutor final : public database::Executor {
 public:
  // Context, SQL and parameters are ignored; only the call count matters, so a case expecting 0
  // statements proves the helper stopped at the build step.
  core::Result<int64_t> Exec(const core::Context&, std::string_view,
                             const database::Params&) override {
    ++statements;
    return affected;
  }
  core::Result<Rows> Query(const core::Context&, std::string_view,
                           const database::Params&) override {
    ++statements;
    return rows;
  }

  // Defaults are one changed row and an empty row set; each test overwrites the one it needs.
  core::Result<int64_t> affected = int64_t{1};
  core::Result<Rows> rows = Rows();
  int statements = 0;
};

// Reads the one column; the text "bad" cannot be read.
core::Result<std::string> ScanText(const Row& row) {
  // A NULL cell reads as the empty string.
  std::string v(row.Value(0).value_or(""));
  if (v == "bad") return core::New("unreadable row");
  return v;
}

const core::Error kMissing = core::New("thing not found");
const core::Error kBoom = core::New("boom");
// A valid query and a builder failure; the failure's text appears after the build label, as in
// "build step: bad builder".
const core::Result<sqlb::Query> kQuery = sqlb::Query{"SELECT v FROM t", {}};
const core::Result<sqlb::Query> kBuildFailed = core::New("bad builder");

// Counts how often a message was made: an operation that succeeds makes none.
struct Counted {
  std::string text;
  int* made;
  std::string operator()() const {
    ++*made;
    return text;
  }
};

// QueryOne returns the first row, so "found" with rows a and b yields "a". A missing row becomes
// the given sentinel, unwrapped; with no sentinel it is database::kNoRows under the run label.
TEST(StatementTest, QueryOneNamesTheFailedStepAndMapsTheMissingRow) {
  struct Case {
    const char* name;
    core::Result<sqlb::Query> query;
    core::Result<Rows> rows;
    core::Error not_found;
    std::string want;  // the value, or the error's text
    core::Error want_is;
    int want_statements;
  };
  const Case cases[] = {
      {"found", kQuery, TextRows({"a", "b"}), kMissing, "a", {}, 1},
      {"builder fails", kBuildFailed, TextRows({"a"}), kMissing, "build step: bad builder", {}, 0},
      {"statement fails", kQuery, kBoom, kMissing, "run step: boom", kBoom, 1},
      {"no row, mapped", kQuery, Rows(), kMissing, "thing not found", kMissing, 1},
      {"no row, not mapped",
       kQuery,
       Rows(),
       {},
       "run step: sql: no rows in result set",
       database::kNoRows,
       1},
      {"row cannot be read",
       kQuery,
       TextRows({"bad"}),
       kMissing,
       "run step: unreadable row",
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedExecutor ex;
    ex.rows = c.rows;
    int made = 0;
    auto got = QueryOne(
        core::Context::Background(), ex, c.query,
        Steps{Counted{"build step", &made}, Counted{"run step", &made}, c.not_found}, ScanText);
    EXPECT_EQ(ex.statements, c.want_statements);
    if (got.ok()) {
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(made, 0);
      continue;
    }
    EXPECT_EQ(got.error().text(), c.want);
    // want_is is checked through core::Is, so a wrapped sentinel still matches.
    if (c.want_is) {
      EXPECT_TRUE(core::Is(got.error(), c.want_is));
    }
    // The mapped sentinel is returned as it stands, not wrapped.
    if (c.not_found && c.want_is == c.not_found) {
      EXPECT_EQ(got.error(), c.not_found);
    }
  }
}

// A count of 0 becomes the sentinel only when one is given; with an empty sentinel 0 is returned
// as a value. A failed statement gets the run label, here built by Format.
TEST(StatementTest, ExecMapsNoChangedRowOnlyWhenAskedTo) {
  struct Case {
    const char* name;
    core::Result<int64_t> affected;
    core::Error not_found;
    std::string want;  // the count, or the error's text
  };
  const Case cases[] = {
      {"changed", int64_t{2}, kMissing, "2"},
      {"none changed, mapped", int64_t{0}, kMissing, "thing not found"},
      {"none changed, not looked at", int64_t{0}, {}, "0"},
      {"statement fails", kBoom, kMissing, "failed to update t: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedExecutor ex;
    ex.affected = c.affected;
    auto got = Exec(core::Context::Background(), ex, kQuery,
                    Steps{"failed to build t", Format("failed to update {}", "t"), c.not_found});
    EXPECT_EQ(got.ok() ? std::to_string(*got) : got.error().text(), c.want);
  }
  // A two-label Steps has no sentinel; a builder failure still runs no statement.
  ScriptedExecutor ex;
  EXPECT_EQ(Exec(core::Context::Background(), ex, kBuildFailed, Steps{"failed to build t", "x"})
                .error()
                .text(),
            "failed to build t: bad builder");
  EXPECT_EQ(ex.statements, 0);
}

// QueryAll keeps row order; ForEachRow stops after the callback returns false and reports no
// error. A scan failure carries the scan label, a failed query carries the run label, and no rows
// gives an empty vector rather than an error.
TEST(StatementTest, RowWalksKeepOrderStopEarlyAndEndAtAnUnreadableRow) {
  const auto ctx = core::Context::Background();
  const Steps steps{"failed to build list", "failed to list"};
  ScriptedExecutor ex;
  ex.rows = TextRows({"a", "b", "c"});
  EXPECT_EQ(QueryAll(ctx, ex, kQuery, steps, "failed to scan", ScanText).value(),
            (std::vector<std::string>{"a", "b", "c"}));

  std::vector<std::string> seen;
  EXPECT_FALSE(
      ForEachRow(ctx, ex, kQuery, steps, "failed to scan", ScanText, [&](const std::string& v) {
        seen.push_back(v);
        return v != "b";
      }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  ex.rows = TextRows({"a", "bad", "c"});
  EXPECT_EQ(QueryAll(ctx, ex, kQuery, steps, "failed to scan", ScanText).error().text(),
            "failed to scan: unreadable row");
  ex.rows = kBoom;
  EXPECT_EQ(QueryAll(ctx, ex, kQuery, steps, "failed to scan", ScanText).error().text(),
            "failed to list: boom");
  ex.rows = Rows();
  EXPECT_TRUE(QueryAll(ctx, ex, kQuery, steps, "failed to scan", ScanText)->empty());
}

// Format returns a callable: the UUID prints in lowercase canonical form, the enum prints its text
// value and the integer prints in decimal.
TEST(StatementTest, FormatShowsUuidsCanonicallyAndEnumsByValue) {
  uuidx::UUID id = *uuidx::UUID::Parse("0A1B2C3D-0000-4000-8000-00000000000F");
  auto msg = Format("failed for {} as {} ({})", id, database::TenantStatus::kError, int64_t{7});
  EXPECT_EQ(msg(), "failed for 0a1b2c3d-0000-4000-8000-00000000000f as error (7)");
}

}  // namespace
}  // namespace repository
