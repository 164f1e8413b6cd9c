#include "testing/error_matchers.h"

#include <gtest/gtest-spi.h>

namespace tmtest {
namespace {

using ::testing::Not;

const core::Error kMissing = core::New("registration not found");

TEST(ErrorPrinterTest, PrintsTextInsteadOfBytes) {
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
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(core::Wrap(kMissing, "failed to load")),
                          "core::Wrap(kMissing, \"failed to load\") failed: failed to load: "
                          "registration not found");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(core::Result<int>(kMissing)), "failed: registration not found");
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

TEST(ErrorMatcherTest, FailureExplainsWithTheActualText) {
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(core::New("tenant conflict"), ErrorIs(kMissing)),
                          "whose text is \"tenant conflict\"");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(core::Error(), ErrorHasText("conflict")),
                          "which is no error");
}

}  // namespace
}  // namespace tmtest
