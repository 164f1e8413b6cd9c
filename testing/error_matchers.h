// Test helpers for core::Error and core::Result: ok-assertions that print the error's text,
// and matchers for an error's text and identity.
//   ASSERT_OK(pool->Ping(ctx));                      // on failure: the error's text
//   auto cfg = config::Load(path);
//   ASSERT_OK(cfg);                                   // a Result: ok or its error's text
//   EXPECT_THAT(err, tmtest::ErrorIs(logic::kRegistrationNotFound));
//   EXPECT_THAT(res, tmtest::ErrorHasText("failed to connect"));
//   EXPECT_THAT(res, tmtest::ErrorTextIs("failed to connect: refused"));   // the whole text
//   EXPECT_THAT(res, tmtest::ErrorTextIs(StartsWith("failed to connect: ")));
//   EXPECT_THAT(err, tmtest::ErrorIsExactly(kMissing));   // the same error, not a wrap of it
//   EXPECT_THAT(err, Not(tmtest::ErrorIs(core::kCanceled)));
// gtest prints errors by their text through core::PrintTo (pkg/core/error.h).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace tmtest {

// The error of an Error (itself) or of a Result (empty when it holds a value).
inline core::Error ErrorOf(const core::Error& err) { return err; }
template <class T>
core::Error ErrorOf(const core::Result<T>& res) {
  return res.error();
}

// Success when `value` holds no error; otherwise a failure naming the expression and the
// error's text. Used by EXPECT_OK and ASSERT_OK.
::testing::AssertionResult IsOk(const char* expr, const core::Error& err);
template <class T>
::testing::AssertionResult IsOk(const char* expr, const core::Result<T>& res) {
  return IsOk(expr, res.error());
}

// Matches an Error or a Result whose error's text contains `substr`; no error never matches.
MATCHER_P(ErrorHasText, substr,
          std::string(negation ? "is no error or an error whose text lacks \""
                               : "is an error whose text contains \"") +
              std::string(substr) + "\"") {
  const core::Error err = ::tmtest::ErrorOf(arg);
  if (err.ok()) {
    *result_listener << "which is no error";
    return false;
  }
  *result_listener << "whose text is \"" << err.text() << "\"";
  return err.text().find(std::string(substr)) != std::string::npos;
}

// Matches an Error or a Result whose error is `target` or wraps it (core::Is).
MATCHER_P(ErrorIs, target,
          std::string(negation ? "is not and does not wrap" : "is or wraps") + " the error \"" +
              target.text() + "\"") {
  const core::Error err = ::tmtest::ErrorOf(arg);
  if (err.ok()) {
    *result_listener << "which is no error";
  } else {
    *result_listener << "whose text is \"" << err.text() << "\"";
  }
  return core::Is(err, target);
}

// Matches an Error or a Result whose error's text matches `text` (a string, compared whole, or a
// string matcher such as StartsWith or Not(HasSubstr(...))); no error never matches.
MATCHER_P(ErrorTextIs, text,
          std::string(negation ? "is no error or an error whose text "
                               : "is an error whose text ") +
              ::testing::DescribeMatcher<const std::string&>(text)) {
  const core::Error err = ::tmtest::ErrorOf(arg);
  if (err.ok()) {
    *result_listener << "which is no error";
    return false;
  }
  *result_listener << "whose text is \"" << err.text() << "\"";
  return ::testing::SafeMatcherCast<const std::string&>(text).Matches(err.text());
}

// Matches an Error or a Result whose error is `target` itself, not an error that wraps it: for
// code that must hand an error on unchanged.
MATCHER_P(ErrorIsExactly, target,
          std::string(negation ? "is not" : "is") + " the very error \"" + target.text() + "\"") {
  const core::Error err = ::tmtest::ErrorOf(arg);
  if (err.ok()) {
    *result_listener << "which is no error";
    return false;
  }
  *result_listener << "whose text is \"" << err.text() << "\"";
  return err == target;
}

}  // namespace tmtest

// Expects `expr` (a core::Error or a core::Result) to hold no error; prints its text otherwise.
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::tmtest::IsOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::tmtest::IsOk, expr)
