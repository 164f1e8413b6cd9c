/*
 * Defines the layer's sentinel errors, matched by identity, and helpers that search an error chain
 * for the server's PgError and classify it by its SQLSTATE.
 */
#include "connector/internal/database/errors.h"

#include <fmt/format.h>

#include "connector/internal/database/conn.h"

namespace database {

const core::Error kNoRows = core::New("sql: no rows in result set");
const core::Error kTxDone = core::New("sql: transaction has already been committed or rolled back");
const core::Error kDatabaseClosed = core::New("sql: database is closed");
const core::Error kUnreachable = core::New("database server unreachable");

std::string PgError::Text() const {
  // With severity "ERROR", message "x" and state "23505", this gives "ERROR: x (SQLSTATE 23505)".
  return fmt::format("{}: {} (SQLSTATE {})", severity_, message_, sqlstate_);
}

bool HasSQLState(const core::Error& err, std::string_view sqlstate) {
  const auto* pg = core::As<PgError>(err);
  return pg != nullptr && pg->SQLState() == sqlstate;
}

bool IsUnreachable(const core::Error& err) {
  if (core::Is(err, kUnreachable) || core::Is(err, kConnLostBeforeSend)) return true;
  const auto* pg = core::As<PgError>(err);
  if (pg == nullptr) return false;
  const std::string& state = pg->SQLState();
  // The "08" prefix takes the whole connection-exception class; other 57 codes, such as 57014 for
  // a cancelled statement, do not count.
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03";
}

}  // namespace database
