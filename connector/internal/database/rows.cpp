/*
 * Thin accessors over one libpq result that every Rows and Row handle shares. Rows counts the rows
 * and reports the statement's command tag and changed-row count. Each Row reads one row's values
 * by column index, and Find maps a name to that index.
 */
#include "connector/internal/database/rows.h"

#include <libpq-fe.h>

#include <charconv>

namespace database {

int Row::Columns() const { return PQnfields(res_.get()); }

std::string_view Row::ColumnName(int col) const { return PQfname(res_.get(), col); }

// A linear scan over the result's column names. When two columns share a name, the first one wins.
int Row::Find(std::string_view name) const {
  int n = Columns();
  for (int i = 0; i < n; ++i) {
    if (ColumnName(i) == name) return i;
  }
  return -1;
}

std::optional<std::string_view> Row::Value(int col) const {
  // NULL is tested first because the value text alone would not tell NULL apart from an empty
  // string.
  if (PQgetisnull(res_.get(), index_, col)) return std::nullopt;
  return std::string_view(PQgetvalue(res_.get(), index_, col),
                          static_cast<size_t>(PQgetlength(res_.get(), index_, col)));
}

int Rows::size() const { return res_ ? PQntuples(res_.get()) : 0; }

int64_t Rows::Affected() const {
  if (!res_) return 0;
  std::string_view s = PQcmdTuples(const_cast<PGresult*>(res_.get()));
  int64_t n = 0;
  // If the text is empty or not a number, from_chars writes nothing and n stays 0.
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

std::string_view Rows::CommandTag() const {
  if (!res_) return {};
  return PQcmdStatus(const_cast<PGresult*>(res_.get()));
}

}  // namespace database
