// Matches the status of an HTTP answer that a client refused, found in the error's tree by
// httperr::StatusOf (through wrapping and joins):
//   EXPECT_THAT(api.Get(ctx), tmtest::HasStatus(404));
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "pkg/http/httperr/httperr.h"
#include "testing/error_matchers.h"

namespace tmtest {

// Matches an Error or a Result whose error carries the answer status `status`.
MATCHER_P(HasStatus, status,
          std::string(negation ? "is no error or one without" : "is an error with") +
              " the answer status " + std::to_string(status)) {
  const core::Error err = ::tmtest::ErrorOf(arg);
  if (err.ok()) {
    *result_listener << "which is no error";
    return false;
  }
  const int got = httperr::StatusOf(err);
  *result_listener << "whose status is " << got << " and text \"" << err.text() << "\"";
  return got == status;
}

}  // namespace tmtest
