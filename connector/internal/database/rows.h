// Rows of a statement's result, read by column name. A result is held whole in memory and
// released when its last Rows/Row handle goes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// libpq's result type, declared as libpq-fe.h does, so that the records and the repository
// built on rows do not all read the C client's header.
typedef struct pg_result PGresult;

namespace database {

class Row {
 public:
  Row(std::shared_ptr<const PGresult> res, int index) : res_(std::move(res)), index_(index) {}

  int Columns() const;
  std::string_view ColumnName(int col) const;
  // The column's index, or -1.
  int Find(std::string_view name) const;
  // The value's text; nullopt for NULL.
  std::optional<std::string_view> Value(int col) const;

 private:
  std::shared_ptr<const PGresult> res_;
  int index_;
};

class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<const PGresult> res) : res_(std::move(res)) {}

  int size() const;
  Row operator[](int i) const { return Row(res_, i); }
  // Number of rows the statement changed (INSERT/UPDATE/DELETE), 0 otherwise.
  int64_t Affected() const;
  // The command tag of the statement ("INSERT 0 1", "ROLLBACK").
  std::string_view CommandTag() const;

 private:
  std::shared_ptr<const PGresult> res_;
};

}  // namespace database
