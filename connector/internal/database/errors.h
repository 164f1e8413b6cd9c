// Errors of the database access layer, compared by identity (core::Is), and the server's
// error record (found with core::As<database::PgError>).
#pragma once

#include <string>

#include "pkg/core/error.h"

namespace database {

// A single-row read found no row.
extern const core::Error kNoRows;
// A statement on a transaction that has already been committed or rolled back.
extern const core::Error kTxDone;
// The pool was closed.
extern const core::Error kDatabaseClosed;

// The database server could not be reached, or the connection to it broke: a failure of the
// moment, not of the statement. Connection failures carry it as their cause, with libpq's text
// as their own.
extern const core::Error kUnreachable;

// An error reported by the server for a statement.
class PgError final : public core::ErrorNode {
 public:
  PgError(std::string severity, std::string sqlstate, std::string message, std::string constraint)
      : severity_(std::move(severity)),
        sqlstate_(std::move(sqlstate)),
        message_(std::move(message)),
        constraint_(std::move(constraint)) {}

  // "ERROR: <message> (SQLSTATE <code>)"
  std::string Text() const override;
  const std::string& SQLState() const { return sqlstate_; }
  const std::string& Message() const { return message_; }
  const std::string& Constraint() const { return constraint_; }

 private:
  std::string severity_, sqlstate_, message_, constraint_;
};

// True when the chain holds a server error with this SQLSTATE ("23505": unique violation).
bool HasSQLState(const core::Error& err, std::string_view sqlstate);

// True when `err` says the server could not be reached or went away: kUnreachable, a
// connection lost before a statement was sent, or the server's own word that it shuts down,
// is starting, or that the connection failed (SQLSTATE class 08, 57P01 to 57P03).
bool IsUnreachable(const core::Error& err);

}  // namespace database
