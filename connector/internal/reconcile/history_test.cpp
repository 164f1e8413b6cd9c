/*
 * Exercises the history repo against a real migrated database. One test takes two names through
 * successive marks with and without summaries and checks that IsApplied follows only the flag of
 * the last mark. The other checks that every failure carries the quoted reconciler name.
 */
#include "connector/internal/reconcile/history.h"

#include <gtest/gtest.h>

#include "connector/internal/reconcile/history_fixture_test.h"
#include "testing/error_matchers.h"
#include "testing/result_matchers.h"

namespace reconcile {
namespace {

class HistoryRepoTest : public testing::HistoryTest {
 protected:
  HistoryRepo& repo() { return history(); }
};

TEST_F(HistoryRepoTest, AppliedOnlyWhileTheRowIsComplete) {
  EXPECT_THAT(repo().IsApplied(ctx(), "x"), tmtest::IsOkAndHolds(false));

  // A first mark with incomplete true creates the row, yet the name still reads as not applied.
  ASSERT_OK(repo().MarkApplied(ctx(), "x", "{\"n\":1}", true));
  EXPECT_THAT(repo().IsApplied(ctx(), "x"), tmtest::IsOkAndHolds(false));
  // Concatenating renders the boolean as "true" or "false", so a single string checks both columns
  // at once.
  EXPECT_EQ(Value("SELECT summary || ' ' || incomplete FROM reconcile_history"), "{\"n\":1} true");

  // An empty summary is NULL and keeps the stored one; the flag follows the last run.
  ASSERT_OK(repo().MarkApplied(ctx(), "x", "", false));
  EXPECT_THAT(repo().IsApplied(ctx(), "x"), tmtest::IsOkAndHolds(true));
  EXPECT_EQ(Value("SELECT summary || ' ' || incomplete FROM reconcile_history"), "{\"n\":1} false");

  // A non-empty summary replaces the stored one, and incomplete true withdraws the applied state
  // again.
  ASSERT_OK(repo().MarkApplied(ctx(), "x", "{\"n\":2}", true));
  EXPECT_THAT(repo().IsApplied(ctx(), "x"), tmtest::IsOkAndHolds(false));
  EXPECT_EQ(Value("SELECT summary || ' ' || incomplete FROM reconcile_history"), "{\"n\":2} true");

  // A first run without a result stores NULL.
  ASSERT_OK(repo().MarkApplied(ctx(), "y", "", false));
  // "t" is the text form of a true result here.
  EXPECT_EQ(Value("SELECT summary IS NULL FROM reconcile_history WHERE name = 'y'"), "t");
  EXPECT_THAT(repo().IsApplied(ctx(), "y"), tmtest::IsOkAndHolds(true));
}

TEST_F(HistoryRepoTest, FailuresNameTheReconciler) {
  // A context cancelled before use makes both calls fail without harming the database, which
  // exercises both error wrappers.
  auto [ended, cancel] = core::WithCancel(ctx());
  cancel();
  EXPECT_THAT(
      repo().IsApplied(ended, "global-idp"),
      tmtest::ErrorTextIs(::testing::StartsWith("read reconcile_history for \"global-idp\": ")));
  EXPECT_THAT(
      repo().MarkApplied(ended, "global-idp", "", false),
      tmtest::ErrorTextIs(::testing::StartsWith("write reconcile_history for \"global-idp\": ")));
}

}  // namespace
}  // namespace reconcile
