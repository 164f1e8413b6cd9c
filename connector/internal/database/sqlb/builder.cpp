/*
 * Builds parameterised SQL by concatenation. Helpers make Expr fragments whose "?" placeholders
 * sit in the same order as their args. The statement classes join fragments into one Expr in
 * ToExpr, and Build numbers the placeholders $1, $2, ... and checks their count. Text and args are
 * always appended together, because the numbering follows text order alone.
 */
#include "connector/internal/database/sqlb/builder.h"

#include <fmt/format.h>

namespace sqlb {

namespace {

// Appends text and args in one step, so the nth "?" in out.sql still matches out.args[n].
void Append(Expr& out, const Expr& e) {
  out.sql += e.sql;
  out.args.insert(out.args.end(), e.args.begin(), e.args.end());
}

// A Param becomes a lone "?" bound to it. An Expr value is written inline with its own args, so
// Raw("now()") adds no argument.
Expr ValueExpr(const Value& v) {
  if (const Param* p = std::get_if<Param>(&v)) return Expr{"?", {*p}};
  return std::get<Expr>(v);
}

// Each part is parenthesised so that an OR inside an AND keeps its grouping. For example, And of
// two Eq parts gives "(a = ?) AND (b = ?)".
Expr Joined(const std::vector<Expr>& parts, std::string_view sep) {
  Expr out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.sql += sep;
    out.sql += "(";
    Append(out, parts[i]);
    out.sql += ")";
  }
  return out;
}

// Renders "col = value" pairs joined by ", ". It serves both UPDATE SET and ON CONFLICT DO UPDATE
// SET.
Expr SetList(const std::vector<std::pair<std::string, Value>>& set) {
  Expr out;
  for (size_t i = 0; i < set.size(); ++i) {
    if (i) out.sql += ", ";
    out.sql += set[i].first + " = ";
    Append(out, ValueExpr(set[i].second));
  }
  return out;
}

}  // namespace

// Takes the text and args as given. Their counts are checked only later, by Build.
Expr Raw(std::string sql, Params args) { return Expr{std::move(sql), std::move(args)}; }

Expr Eq(std::string_view column, Param value) {
  return Expr{fmt::format("{} = ?", column), {std::move(value)}};
}

// Writes one "?" per value, comma-separated: two values give "b IN (?,?)".
Expr In(std::string_view column, const Params& values) {
  Expr out{fmt::format("{} IN (", column), {}};
  for (size_t i = 0; i < values.size(); ++i) out.sql += i ? ",?" : "?";
  out.sql += ")";
  out.args = values;
  return out;
}

Expr And(const std::vector<Expr>& parts) { return Joined(parts, " AND "); }
Expr Or(const std::vector<Expr>& parts) { return Joined(parts, " OR "); }

// Walks the text once, rewriting each "?" outside single quotes to the next $n. Every quote flips
// the quoted state, so the "?" in 'what?' stays literal. The number of rewritten placeholders must
// equal the number of args, or Build fails.
core::Result<Query> Build(const Expr& e) {
  Query q;
  q.sql.reserve(e.sql.size() + 16);
  size_t n = 0;
  bool quoted = false;
  for (char c : e.sql) {
    if (c == '\'') quoted = !quoted;
    if (c == '?' && !quoted) {
      q.sql += fmt::format("${}", ++n);
    } else {
      q.sql += c;
    }
  }
  if (n != e.args.size()) {
    return core::New(
        fmt::format("statement has {} placeholders but {} arguments", n, e.args.size()));
  }
  q.args = e.args;
  return q;
}

Select& Select::From(std::string table) {
  table_ = std::move(table);
  return *this;
}
Select& Select::Where(Expr cond) {
  where_ = std::move(cond);
  return *this;
}
Select& Select::OrderBy(std::string order) {
  order_ = std::move(order);
  return *this;
}
Select& Select::Limit(int n) {
  limit_ = n;
  return *this;
}
Select& Select::ForUpdate() {
  for_update_ = true;
  return *this;
}

core::Result<Expr> Select::ToExpr() const {
  if (table_.empty()) return core::New("select statements must specify a table");
  Expr out{fmt::format("SELECT {} FROM {}", columns_, table_), {}};
  if (where_) {
    out.sql += " WHERE ";
    Append(out, *where_);
  }
  if (!order_.empty()) out.sql += " ORDER BY " + order_;
  // limit_ is tested as an optional, so Limit(0) still writes LIMIT 0.
  if (limit_) out.sql += fmt::format(" LIMIT {}", *limit_);
  // FOR UPDATE is written last, after ORDER BY and LIMIT, as PostgreSQL's SELECT grammar orders
  // them.
  if (for_update_) out.sql += " FOR UPDATE";
  return out;
}

// ToExpr's error is passed through unchanged; otherwise the fragment is numbered.
core::Result<Query> Select::Build() const {
  auto e = ToExpr();
  if (!e.ok()) return e.error();
  return sqlb::Build(*e);
}

Insert& Insert::Set(std::string column, Value value) {
  values_.emplace_back(std::move(column), std::move(value));
  return *this;
}

// Only stores the clause. It is checked and rendered in ToExpr.
Insert& Insert::OnConflictDoUpdate(std::string target,
                                   std::vector<std::pair<std::string, Value>> set,
                                   std::optional<Expr> where) {
  conflict_target_ = std::move(target);
  conflict_set_ = std::move(set);
  conflict_where_ = std::move(where);
  return *this;
}

Insert& Insert::Returning(std::string columns) {
  returning_ = std::move(columns);
  return *this;
}

core::Result<Expr> Insert::ToExpr() const {
  // The column list and the VALUES list come from two passes over values_ in the same order, so
  // the nth column pairs with the nth value.
  if (values_.empty()) return core::New("insert statements must have at least one value");
  Expr out{"INSERT INTO " + table_ + " (", {}};
  for (size_t i = 0; i < values_.size(); ++i) {
    if (i) out.sql += ",";
    out.sql += values_[i].first;
  }
  out.sql += ") VALUES (";
  for (size_t i = 0; i < values_.size(); ++i) {
    if (i) out.sql += ",";
    Append(out, ValueExpr(values_[i].second));
  }
  out.sql += ")";
  // An empty target means no ON CONFLICT clause. A target without a SET list fails rather than
  // emit an empty SET.
  if (!conflict_target_.empty()) {
    if (conflict_set_.empty()) return core::New("conflict updates must set at least one column");
    out.sql += " ON CONFLICT (" + conflict_target_ + ") DO UPDATE SET ";
    // The conflict SET's placeholders follow those of VALUES, so they take the next numbers.
    Append(out, SetList(conflict_set_));
    if (conflict_where_) {
      out.sql += " WHERE ";
      Append(out, *conflict_where_);
    }
  }
  if (!returning_.empty()) out.sql += " RETURNING " + returning_;
  return out;
}

core::Result<Query> Insert::Build() const {
  auto e = ToExpr();
  if (!e.ok()) return e.error();
  return sqlb::Build(*e);
}

Update& Update::Set(std::string column, Value value) {
  set_.emplace_back(std::move(column), std::move(value));
  return *this;
}
Update& Update::Where(Expr cond) {
  where_ = std::move(cond);
  return *this;
}
Update& Update::Returning(std::string columns) {
  returning_ = std::move(columns);
  return *this;
}

core::Result<Expr> Update::ToExpr() const {
  // A missing Where is allowed and simply omits the clause, but at least one Set is required.
  if (set_.empty()) return core::New("update statements must have at least one Set clause");
  Expr out{"UPDATE " + table_ + " SET ", {}};
  Append(out, SetList(set_));
  if (where_) {
    out.sql += " WHERE ";
    Append(out, *where_);
  }
  if (!returning_.empty()) out.sql += " RETURNING " + returning_;
  return out;
}

core::Result<Query> Update::Build() const {
  auto e = ToExpr();
  if (!e.ok()) return e.error();
  return sqlb::Build(*e);
}

Delete& Delete::Where(Expr cond) {
  where_ = std::move(cond);
  return *this;
}
Delete& Delete::Returning(std::string columns) {
  returning_ = std::move(columns);
  return *this;
}

// Delete has no required part, so its ToExpr never fails.
core::Result<Expr> Delete::ToExpr() const {
  Expr out{"DELETE FROM " + table_, {}};
  if (where_) {
    out.sql += " WHERE ";
    Append(out, *where_);
  }
  if (!returning_.empty()) out.sql += " RETURNING " + returning_;
  return out;
}

core::Result<Query> Delete::Build() const {
  auto e = ToExpr();
  if (!e.ok()) return e.error();
  return sqlb::Build(*e);
}

}  // namespace sqlb
