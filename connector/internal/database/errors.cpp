#include "connector/internal/database/errors.h"

#include <fmt/format.h>

namespace database {

const core::Error kNoRows = core::New("sql: no rows in result set");
const core::Error kTxDone = core::New("sql: transaction has already been committed or rolled back");
const core::Error kDatabaseClosed = core::New("sql: database is closed");

std::string PgError::Text() const {
  return fmt::format("{}: {} (SQLSTATE {})", severity_, message_, sqlstate_);
}

bool HasSQLState(const core::Error& err, std::string_view sqlstate) {
  const auto* pg = core::As<PgError>(err);
  return pg != nullptr && pg->SQLState() == sqlstate;
}

}  // namespace database
