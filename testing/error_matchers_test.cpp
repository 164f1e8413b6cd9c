/*
 * Tests the error printer, the ok assertions, the error matchers, IsOkAndHolds and Eventually.
 * Failure messages are checked with gtest-spi's EXPECT_NONFATAL_FAILURE and EXPECT_FATAL_FAILURE,
 * which pass when the inner assertion fails with a message containing the given text. The one
 * error kMissing is the target that wrapped, re-made and absent errors are compared against.
 */
#include "testing/error_matchers.h"

#include <gtest/gtest-spi.h>

#include <atomic>
#include <string>
#include <thread>

#include "testing/eventually.h"
#include "testing/result_matchers.h"

namespace tmtest {
namespace {

using ::testing::Not;

// Made once at namespace scope so every test compares against the same error; core::New with the
// same text makes a different one, as the identity checks show.
const core::Error kMissing = core::New("registration not found");

TEST(ErrorPrinterTest, PrintsTextInsteadOfBytes) {
  // An empty Error and an ok Result both print as "no error", and a wrap joins its text and the
  // wrapped one with ": ".
  EXPECT_EQ(::testing::PrintToString(core::Error()), "no error");
  EXPECT_EQ(::testing::PrintToString(core::Wrap(kMissing, "failed to load")),
            "error \"failed to load: registration not found\"");
  EXPECT_EQ(::testing::PrintToString(core::Result<int>(7)), "no error");
  EXPECT_EQ(::testing::PrintToString(core::Result<int>(kMissing)),
            "error \"registration not found\"");
}

TEST(OkAssertionTest, FailureNamesTheExpressionAndTheErrorText) {
  EXPECT_OK(core::Error());
  EXPECT_OK(core::Result<int>(1));
  // The macro quotes the expression as written, so the expected message carries its escaped quotes
  // before "failed:".
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(core::Wrap(kMissing, "failed to load")),
                          "core::Wrap(kMissing, \"failed to load\") failed: failed to load: "
                          "registration not found");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(core::Result<int>(kMissing)), "failed: registration not found");
  // ASSERT_OK fails fatally, so it needs the fatal form of the check.
  EXPECT_FATAL_FAILURE(ASSERT_OK(core::Result<int>(kMissing)), "failed: registration not found");
}

TEST(ErrorMatcherTest, MatchesTextAndIdentityThroughWrapping) {
  const core::Error wrapped = core::Wrap(kMissing, "failed to load");
  const core::Error same_text = core::New("registration not found");

  EXPECT_THAT(wrapped, ErrorIs(kMissing));
  EXPECT_THAT(core::Result<int>(wrapped), ErrorIs(kMissing));
  EXPECT_THAT(same_text, Not(ErrorIs(kMissing)));  // identity, not text
  EXPECT_THAT(core::Error(), Not(ErrorIs(kMissing)));

  EXPECT_THAT(wrapped, ErrorHasText("failed to load: registration"));
  EXPECT_THAT(core::Result<int>(wrapped), ErrorHasText("not found"));
  EXPECT_THAT(wrapped, Not(ErrorHasText("tenant")));
  EXPECT_THAT(core::Error(), Not(ErrorHasText("")));  // no error has no text to match
  EXPECT_THAT(core::Result<int>(1), Not(ErrorHasText("")));
}

TEST(ErrorMatcherTest, MatchesTheWholeTextOrATextMatcher) {
  using ::testing::HasSubstr;
  using ::testing::StartsWith;
  const core::Error wrapped = core::Wrap(kMissing, "failed to load");

  EXPECT_THAT(wrapped, ErrorTextIs("failed to load: registration not found"));
  EXPECT_THAT(wrapped, Not(ErrorTextIs("failed to load")));  // whole text, not a prefix
  EXPECT_THAT(core::Result<int>(wrapped), ErrorTextIs(StartsWith("failed to load: ")));
  EXPECT_THAT(wrapped, ErrorTextIs(Not(HasSubstr("password"))));
  EXPECT_THAT(core::Error(), Not(ErrorTextIs(Not(HasSubstr("password")))));  // needs an error
  // A failed match reports the actual text through the result listener, which is what the expected
  // substring finds.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(wrapped, ErrorTextIs(StartsWith("failed to save"))),
                          "whose text is \"failed to load: registration not found\"");
}

TEST(ErrorMatcherTest, ExactlyRefusesAWrapOfTheError) {
  EXPECT_THAT(kMissing, ErrorIsExactly(kMissing));
  EXPECT_THAT(core::Result<int>(kMissing), ErrorIsExactly(kMissing));
  // A wrap passes ErrorIs but fails ErrorIsExactly, which compares with ==.
  EXPECT_THAT(core::Wrap(kMissing, "failed to load"), Not(ErrorIsExactly(kMissing)));
  EXPECT_THAT(core::New("registration not found"), Not(ErrorIsExactly(kMissing)));
  EXPECT_THAT(core::Error(), Not(ErrorIsExactly(kMissing)));
}

TEST(ErrorMatcherTest, FailureExplainsWithTheActualText) {
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(core::New("tenant conflict"), ErrorIs(kMissing)),
                          "whose text is \"tenant conflict\"");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(core::Error(), ErrorHasText("conflict")),
                          "which is no error");
}

TEST(IsOkAndHoldsTest, MatchesTheValueOfAnOkResultOnly) {
  EXPECT_THAT(core::Result<int>(3), IsOkAndHolds(3));
  EXPECT_THAT(core::Result<std::string>("tenant-1"), IsOkAndHolds(::testing::StartsWith("ten")));
  EXPECT_THAT(core::Result<int>(3), Not(IsOkAndHolds(4)));
  // Even a matcher taking any value fails on an error result.
  EXPECT_THAT(core::Result<int>(kMissing), Not(IsOkAndHolds(::testing::_)));
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(core::Result<int>(kMissing), IsOkAndHolds(3)),
                          "which is an error whose text is \"registration not found\"");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(core::Result<int>(5), IsOkAndHolds(3)), "whose value 5");
}

TEST(EventuallyTest, WaitsForAnotherThreadAndGivesUpAfterTheTimeout) {
  std::atomic<bool> done{false};
  // The worker may finish before or after the first poll; Eventually must succeed either way.
  std::thread worker([&] { done = true; });
  EXPECT_TRUE(Eventually([&] { return done.load(); }, std::chrono::seconds(10)));
  worker.join();

  int polls = 0;
  // A condition that never holds, with a 20 ms timeout, must fail after more than one poll and
  // name the timeout in milliseconds.
  const ::testing::AssertionResult never = Eventually(
      [&] {
        ++polls;
        return false;
      },
      std::chrono::milliseconds(20));
  EXPECT_FALSE(never);
  EXPECT_GT(polls, 1);
  EXPECT_EQ(std::string(never.message()), "the condition did not hold within 20 ms");
}

}  // namespace
}  // namespace tmtest
