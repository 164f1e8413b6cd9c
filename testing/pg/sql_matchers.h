// A matcher for the SQLSTATE of a database error:
//   EXPECT_THAT(pool->Exec(ctx, "SELECT * FROM missing", {}), tmtest::HasSqlState("42P01"));
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "connector/internal/database/errors.h"
#include "testing/error_matchers.h"

namespace tmtest {

// Matches an Error or a Result whose error holds a server error with this SQLSTATE (through
// wrapping, as database::HasSQLState).
MATCHER_P(HasSqlState, sqlstate,
          std::string(negation ? "is no error or one without" : "is an error with") +
              " the SQLSTATE " + std::string(sqlstate)) {
  const core::Error err = ::tmtest::ErrorOf(arg);
  if (err.ok()) {
    *result_listener << "which is no error";
    return false;
  }
  *result_listener << "whose text is \"" << err.text() << "\"";
  return database::HasSQLState(err, sqlstate);
}

}  // namespace tmtest
