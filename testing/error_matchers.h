// Test helpers for core::Error and core::Result: ok-assertions that print the error's text,
// and matchers for an error's text and identity.
//   ASSERT_OK(pool->Ping(ctx));                      // on failure: the error's text
//   auto cfg = config::Load(path);
//   ASSERT_OK(cfg);                                   // a Result: ok or its error's text
//   EXPECT_THAT(err, tmtest::ErrorIs(logic::kRegistrationNotFound));
//   EXPECT_THAT(res, tmtest::ErrorHasText("failed to connect"));
//   EXPECT_THAT(err, Not(tmtest::ErrorIs(core::kCanceled)));
//   EXPECT_THAT(repo.Count(ctx), tmtest::IsOkAndHolds(3));
//   EXPECT_TRUE(tmtest::Eventually([&] { return done.load(); }, 5s));
// gtest prints errors by their text through core::PrintTo (pkg/core/error.h).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <type_traits>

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

// Matches a Result that holds a value matching `inner` (a matcher or a value); an error never
// matches and is shown by its text.
template <class InnerMatcher>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(InnerMatcher inner) : inner_(std::move(inner)) {}

  template <class R>
  operator ::testing::Matcher<R>() const {  // NOLINT: implicit by design, as gmock's own
    using T = typename std::remove_cvref_t<R>::value_type;
    return ::testing::Matcher<R>(new Impl<R, T>(::testing::SafeMatcherCast<const T&>(inner_)));
  }

 private:
  template <class R, class T>
  class Impl final : public ::testing::MatcherInterface<R> {
   public:
    explicit Impl(::testing::Matcher<const T&> inner) : inner_(std::move(inner)) {}
    void DescribeTo(std::ostream* os) const override {
      *os << "holds no error and a value that ";
      inner_.DescribeTo(os);
    }
    void DescribeNegationTo(std::ostream* os) const override {
      *os << "holds an error or a value that ";
      inner_.DescribeNegationTo(os);
    }
    bool MatchAndExplain(R res, ::testing::MatchResultListener* listener) const override {
      if (!res.ok()) {
        *listener << "which is an error whose text is \"" << res.error().text() << "\"";
        return false;
      }
      ::testing::StringMatchResultListener inner_listener;
      const bool matched = inner_.MatchAndExplain(*res, &inner_listener);
      *listener << "whose value " << ::testing::PrintToString(*res);
      if (!inner_listener.str().empty()) *listener << ", " << inner_listener.str();
      return matched;
    }

   private:
    ::testing::Matcher<const T&> inner_;
  };

  InnerMatcher inner_;
};

template <class InnerMatcher>
IsOkAndHoldsMatcher<InnerMatcher> IsOkAndHolds(InnerMatcher inner) {
  return IsOkAndHoldsMatcher<InnerMatcher>(std::move(inner));
}

// Waits until `cond` holds, checking it every millisecond of real time, at most `timeout`
// long. For what another thread does on its own (a worker woken by a timer that fired); never
// for waiting out a back-off, which the fake clock serves. On failure says how long it
// waited.
::testing::AssertionResult Eventually(const std::function<bool()>& cond,
                                      std::chrono::milliseconds timeout);

}  // namespace tmtest

// Expects `expr` (a core::Error or a core::Result) to hold no error; prints its text otherwise.
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::tmtest::IsOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::tmtest::IsOk, expr)
