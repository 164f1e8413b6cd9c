// Matchers for what a Result holds and for the answer status of an error:
//   EXPECT_THAT(repo.Count(ctx), tmtest::IsOkAndHolds(3));
//   EXPECT_THAT(api.Get(ctx), tmtest::HasStatus(404));
// HasStatus finds the status with httperr::StatusOf (through wrapping and joins).
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/http/httperr/httperr.h"
#include "testing/error_matchers.h"

namespace tmtest {

// Matches a Result that holds a value matching `inner` (a matcher or a value); an error never
// matches and is shown by its text.
template <class InnerMatcher>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(InnerMatcher inner) : inner_(std::move(inner)) {}

  template <class R>
  operator ::testing::Matcher<R>() const {  // NOLINT: implicit by design, as gmock's own
    using T = std::remove_cvref_t<decltype(*std::declval<const std::remove_cvref_t<R>&>())>;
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
