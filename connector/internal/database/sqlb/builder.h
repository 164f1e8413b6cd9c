// A small SQL builder for the statements of the repositories. Fragments are written with "?"
// placeholders; Build() numbers them $1, $2, ... in order, so values are always bound
// parameters. Identifiers are the program's own fixed names and are written as they stand.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "connector/internal/database/param.h"
#include "pkg/core/result.h"

namespace sqlb {

using database::Param;
using database::Params;

// An SQL fragment with "?" placeholders and their values.
struct Expr {
  std::string sql;
  Params args;
};

// A finished statement with numbered placeholders.
struct Query {
  std::string sql;
  Params args;
};

Expr Raw(std::string sql, Params args = {});
Expr Eq(std::string_view column, Param value);
Expr In(std::string_view column, const Params& values);
Expr And(const std::vector<Expr>& parts);
Expr Or(const std::vector<Expr>& parts);

// A column value: a bound parameter or an SQL expression ("now()", "EXCLUDED.name").
using Value = std::variant<Param, Expr>;

// Numbers the placeholders of a fragment; fails on a placeholder/value count mismatch.
core::Result<Query> Build(const Expr& e);

class Select {
 public:
  explicit Select(std::string columns) : columns_(std::move(columns)) {}
  Select& From(std::string table);
  Select& Where(Expr cond);
  Select& OrderBy(std::string order);
  Select& Limit(int n);
  // FOR UPDATE: the rows read stay locked until the transaction ends.
  Select& ForUpdate();
  core::Result<Expr> ToExpr() const;
  core::Result<Query> Build() const;

 private:
  std::string columns_, table_, order_;
  std::optional<Expr> where_;
  std::optional<int> limit_;
  bool for_update_ = false;
};

class Insert {
 public:
  explicit Insert(std::string table) : table_(std::move(table)) {}
  Insert& Set(std::string column, Value value);
  // ON CONFLICT (target) DO UPDATE SET ... [WHERE cond]
  Insert& OnConflictDoUpdate(std::string target, std::vector<std::pair<std::string, Value>> set,
                             std::optional<Expr> where = std::nullopt);
  Insert& Returning(std::string columns);
  core::Result<Expr> ToExpr() const;
  core::Result<Query> Build() const;

 private:
  std::string table_, conflict_target_, returning_;
  std::vector<std::pair<std::string, Value>> values_, conflict_set_;
  std::optional<Expr> conflict_where_;
};

class Update {
 public:
  explicit Update(std::string table) : table_(std::move(table)) {}
  Update& Set(std::string column, Value value);
  Update& Where(Expr cond);
  Update& Returning(std::string columns);
  core::Result<Expr> ToExpr() const;
  core::Result<Query> Build() const;

 private:
  std::string table_, returning_;
  std::vector<std::pair<std::string, Value>> set_;
  std::optional<Expr> where_;
};

class Delete {
 public:
  explicit Delete(std::string table) : table_(std::move(table)) {}
  Delete& Where(Expr cond);
  Delete& Returning(std::string columns);
  core::Result<Expr> ToExpr() const;
  core::Result<Query> Build() const;

 private:
  std::string table_, returning_;
  std::optional<Expr> where_;
};

}  // namespace sqlb
