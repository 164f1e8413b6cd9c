/*
 * Exercises Registry in two ways. The boot run is tested against a real reconcile_history table:
 * applied names are skipped, ok steps are recorded with their summary and incomplete flag, failed,
 * skipped and throwing passes leave no row, and an ended context stops the run without warnings.
 * RunAll is shown to ignore the history. Hand-written HistoryRepo doubles cover a history that
 * cannot be read or written and a summary that cannot be encoded. The remaining tests cover
 * duplicate names, the copy returned by All and exact-name lookup. Passes are FakeReconciler
 * instances whose calls() count shows whether they ran.
 */
#include "connector/internal/reconcile/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "connector/internal/reconcile/errors.h"
#include "connector/internal/reconcile/fakes_test.h"
#include "connector/internal/reconcile/history_fixture_test.h"
#include "connector/internal/reconcile/record.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/core/context.h"
#include "pkg/logcore/context.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace reconcile {
namespace {

using testing::CountResult;
using ::testing::ElementsAre;
using testing::FakeReconciler;

// The default pass: no record and no error, so RunPending sees an "ok" step with an empty summary.
Outcome Succeed(const core::Context&) { return {}; }

std::shared_ptr<FakeReconciler> Fake(std::string name, FakeReconciler::Pass pass = Succeed) {
  return std::make_shared<FakeReconciler>(std::move(name), std::move(pass));
}

// Gives "name:status" per step, so a whole run can be compared in one ElementsAre, for example
// "fresh:ok".
std::vector<std::string> Statuses(const std::vector<StepResult>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.name + ":" + std::string(String(s.status)));
  return out;
}

class RegistryHistoryTest : public testing::HistoryTest {
 protected:
  // Shows a row as "<summary> <incomplete>", printing a NULL summary as NULL. For example, a row
  // with no summary and incomplete false reads "NULL false".
  std::string Row(const std::string& name) {
    return Value(
        "SELECT COALESCE(summary, 'NULL') || ' ' || incomplete FROM reconcile_history "
        "WHERE name = '" +
        name + "'");
  }
  // Sends the registry's log lines to logs_, so tests can look for them; ctx() alone is not
  // captured.
  core::Context LoggedCtx() { return logcore::WithLogger(ctx(), logs_.logger()); }

  tmtest::LogCapture logs_;
};

TEST_F(RegistryHistoryTest, BootRunSkipsAppliedRunsIncompleteAndRecordsOkSteps) {
  // 'applied' is a complete row and is skipped. 'incomplete' was recorded with leftover work, and
  // the run below runs it again.
  ASSERT_OK(
      db().Exec("INSERT INTO reconcile_history (name, summary, incomplete) VALUES "
                "('applied', '{\"old\":1}', false), ('incomplete', '{\"old\":2}', true)"));
  Registry registry;
  auto applied = Fake("applied");
  auto incomplete = Fake("incomplete", [](const core::Context&) -> Outcome {
    return {MakeResult(CountResult{3, {}}), {}};
  });
  auto fresh = Fake("fresh", [](const core::Context&) -> Outcome {
    return {MakeResult(testing::PlainResult{"done"}), {}};
  });
  registry.Register(applied);
  registry.Register(incomplete);
  registry.Register(fresh);

  auto steps = registry.RunPending(LoggedCtx(), history());

  EXPECT_THAT(Statuses(steps), ElementsAre("applied:skipped", "incomplete:ok", "fresh:ok"));
  EXPECT_EQ(steps[0].reason, "already applied");
  EXPECT_EQ(applied->calls(), 0);
  EXPECT_EQ(incomplete->calls(), 1);
  EXPECT_EQ(Row("applied"), "{\"old\":1} false");
  // The pass's record replaces the older summary, and the flag turns false because CountResult{3,
  // {}} has no failures.
  EXPECT_EQ(Row("incomplete"), "{\"healed\":3} false");
  EXPECT_EQ(Row("fresh"), "{\"note\":\"done\"} false");
  EXPECT_TRUE(logs_.Find("reconcile: skipping already-applied reconciler"));

  // All three are applied now: the next boot runs none of them.
  auto again = registry.RunPending(ctx(), history());
  EXPECT_THAT(Statuses(again),
              ElementsAre("applied:skipped", "incomplete:skipped", "fresh:skipped"));
  EXPECT_EQ(incomplete->calls(), 1);
  EXPECT_EQ(fresh->calls(), 1);
}

TEST_F(RegistryHistoryTest, NoResultKeepsTheOlderSummaryAndRenewsTheRow) {
  ASSERT_OK(
      db().Exec("INSERT INTO reconcile_history (name, applied_at, summary, incomplete) VALUES "
                "('quiet', '2000-01-01T00:00:00Z', '{\"old\":1}', true)"));
  Registry registry;
  registry.Register(Fake("quiet"));
  registry.Register(Fake("new-quiet"));

  auto steps = registry.RunPending(ctx(), history());

  EXPECT_THAT(Statuses(steps), ElementsAre("quiet:ok", "new-quiet:ok"));
  // A pass without a record writes the empty summary, which keeps the older text while the
  // incomplete flag and applied_at are renewed.
  EXPECT_EQ(Row("quiet"), "{\"old\":1} false");
  EXPECT_EQ(Value("SELECT applied_at > '2001-01-01' FROM reconcile_history WHERE name = 'quiet'"),
            "t");
  // A first row for a pass without a record has a NULL summary.
  EXPECT_EQ(Row("new-quiet"), "NULL false");
}

TEST_F(RegistryHistoryTest, IncompleteResultIsRecordedIncompleteAndRunsAgain) {
  Registry registry;
  auto partial = Fake("partial", [](const core::Context&) -> Outcome {
    // One failure makes the record incomplete, so its row is written with true and the next boot
    // run calls the pass again (calls() == 2).
    return {MakeResult(CountResult{1, {{"r-1", "boom"}}}), {}};
  });
  registry.Register(partial);

  auto steps = registry.RunPending(LoggedCtx(), history());
  ASSERT_THAT(Statuses(steps), ElementsAre("partial:ok"));
  EXPECT_EQ(
      Row("partial"),
      "{\"healed\":1,\"failures\":[{\"registration_uuid\":\"r-1\",\"error\":\"boom\"}]} true");
  EXPECT_TRUE(
      logs_.Find("reconcile: reconciler completed with incomplete work; will retry next boot"));

  ASSERT_THAT(Statuses(registry.RunPending(ctx(), history())), ElementsAre("partial:ok"));
  EXPECT_EQ(partial->calls(), 2);
}

TEST_F(RegistryHistoryTest, FailedSkippedAndPanickingStepsLeaveNoRowAndTheNextOneRuns) {
  Registry registry;
  registry.Register(
      Fake("panics", [](const core::Context&) -> Outcome { throw std::runtime_error("boom"); }));
  registry.Register(Fake("fails", [](const core::Context&) -> Outcome {
    // A failing pass may still return its record; the step keeps it next to the error.
    return {MakeResult(CountResult{2, {}}), core::New("failed to list registrations: down")};
  }));
  registry.Register(Fake("not-provisioned", [](const core::Context&) -> Outcome {
    // kDomainNotProvisioned turns the step into "skipped" with the domain reason rather than
    // "failed".
    return {nullptr, kDomainNotProvisioned};
  }));
  auto last = Fake("last");
  registry.Register(last);

  auto steps = registry.RunPending(LoggedCtx(), history());

  EXPECT_THAT(Statuses(steps),
              ElementsAre("panics:failed", "fails:failed", "not-provisioned:skipped", "last:ok"));
  EXPECT_EQ(steps[0].error, "panic: boom");
  EXPECT_EQ(steps[1].error, "failed to list registrations: down");
  ASSERT_NE(ResultAs<CountResult>(steps[1].result), nullptr);  // kept with the error
  EXPECT_EQ(steps[2].reason, "zarn velt domain has not been provisioned yet");
  EXPECT_EQ(last->calls(), 1);
  // Only the single "ok" step got a row; the failed and skipped ones run again at the next boot.
  EXPECT_EQ(Value("SELECT string_agg(name, ',') FROM reconcile_history"), "last");
  auto warning = logs_.Find("reconcile: reconciler did not complete; will retry next boot");
  ASSERT_TRUE(warning);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*warning, "error"), "\"panic: boom\"");
  // A skipped step is no failure: it says why, and only the failed ones warn.
  auto skipped = logs_.Find("reconcile: reconciler skipped; will retry next boot");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*skipped, "name"), "\"not-provisioned\"");
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*skipped, "reason"),
            "\"zarn velt domain has not been provisioned yet\"");
  std::vector<std::string> warned;
  for (const logcore::Record& rec : logs_.Records()) {
    if (rec.message == "reconcile: reconciler did not complete; will retry next boot") {
      warned.push_back(tmtest::LogCapture::FieldJSON(rec, "name").value_or(""));
    }
  }
  // Exactly the two failed steps warn, in run order; the skipped one logs at info level only.
  EXPECT_THAT(warned, ElementsAre("\"panics\"", "\"fails\""));
}

// A boot run whose context ends (the daemon stops) starts no pass after that and logs nothing
// at warning or error level; what it left is not recorded, so the next boot runs it.
TEST_F(RegistryHistoryTest, EndedContextEndsTheBootRunQuietly) {
  // The three ways a context can end around the first pass. In each case the second pass is never
  // started.
  struct Case {
    const char* name;
    bool ended_before;  // the context ends before the run
    bool first_fails;   // the first pass returns the ended context's error
    std::vector<std::string> statuses;
    std::string recorded;  // reconcile_history's names afterwards
  };
  const std::vector<Case> cases = {
      {"ended before the run", true, false, {"first:skipped", "second:skipped"}, ""},
      {"ended during an ok pass", false, false, {"first:ok", "second:skipped"}, "first"},
      {"ended during a failing pass", false, true, {"first:failed", "second:skipped"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db().Exec("DELETE FROM reconcile_history"));
    logs_.Clear();
    // As in the daemon: the run's context carries a cleanup context that outlives it.
    auto cleanup = cleanupctx::New(LoggedCtx(), std::chrono::hours(1));
    auto [run_ctx, cancel] = core::WithCancel(cleanup.ctx);
    if (c.ended_before) cancel();
    Registry registry;
    // The pass cancels the run's context itself, so the context ends while the pass is running.
    // With first_fails set, the pass then returns that context's error.
    auto first = Fake("first", [&, cancel = cancel](const core::Context& ctx) -> Outcome {
      cancel();
      if (c.first_fails) return {nullptr, ctx.Err()};
      return {};
    });
    auto second = Fake("second");
    registry.Register(first);
    registry.Register(second);

    auto steps = registry.RunPending(run_ctx, history());

    EXPECT_THAT(Statuses(steps), ::testing::ElementsAreArray(c.statuses));
    // Every case leaves the second reconciler skipped, with the cancelled context's cause in its
    // reason.
    EXPECT_EQ(steps[1].reason, "boot run stopped: context canceled");
    EXPECT_EQ(first->calls(), c.ended_before ? 0 : 1);
    EXPECT_EQ(second->calls(), 0);
    EXPECT_EQ(Value("SELECT COALESCE(string_agg(name, ','), '') FROM reconcile_history"),
              c.recorded);
    // An ended run is normal shutdown: no line may reach warning level, not even for the failed
    // first pass.
    for (const logcore::Record& rec : logs_.Records()) {
      EXPECT_LT(rec.level, logcore::Level::kWarn)
          << logcore::LevelName(rec.level) << " " << rec.message;
    }
    // Releases this case's cleanup context before the next case builds its own.
    cleanup.cancel();
  }
}

TEST_F(RegistryHistoryTest, RunAllIgnoresTheHistory) {
  // Both names are already applied, yet RunAll calls each of them once.
  ASSERT_OK(db().Exec(
      "INSERT INTO reconcile_history (name, summary, incomplete) VALUES ('a', NULL, false), "
      "('b', NULL, false)"));
  Registry registry;
  auto a = Fake("a", [](const core::Context&) -> Outcome {
    return {MakeResult(CountResult{7, {}}), {}};
  });
  auto b = Fake("b");
  registry.Register(a);
  registry.Register(b);

  EXPECT_THAT(Statuses(registry.RunAll(ctx())), ElementsAre("a:ok", "b:ok"));
  EXPECT_EQ(a->calls(), 1);
  EXPECT_EQ(b->calls(), 1);
  // a's record with healed 7 leaves the row untouched: RunAll writes no history.
  EXPECT_EQ(Row("a"), "NULL false");  // not written either
}

// A history that fails as the test says.
class BrokenHistory final : public HistoryRepo {
 public:
  core::Error read_err;
  core::Error write_err;
  std::vector<std::string> marked;
  core::Result<bool> IsApplied(const core::Context&, const std::string&) override {
    // With read_err set, every lookup fails. Otherwise every reconciler counts as not yet applied.
    if (read_err) return read_err;
    return false;
  }
  core::Error MarkApplied(const core::Context&, const std::string& name, const std::string&,
                          bool) override {
    marked.push_back(name);
    // Records each attempt even when the write fails, so the test can see MarkApplied was still
    // called.
    return write_err;
  }
};

TEST(RegistryTest, ABrokenHistoryNeverStopsAReconcilerNorChangesItsStep) {
  tmtest::LogCapture logs;
  auto ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
  BrokenHistory history;
  history.read_err = core::New("read reconcile_history for \"a\": down");
  history.write_err = core::New("write reconcile_history for \"a\": down");
  Registry registry;
  auto a = Fake("a");
  registry.Register(a);

  // The run must neither stop on the failed read nor turn the ok step into a failure because of
  // the failed write; each problem is only logged.
  auto steps = registry.RunPending(ctx, history);

  EXPECT_THAT(Statuses(steps), ElementsAre("a:ok"));
  EXPECT_EQ(a->calls(), 1);
  EXPECT_THAT(history.marked, ElementsAre("a"));
  EXPECT_TRUE(logs.Find("reconcile: failed to read history; running reconciler"));
  EXPECT_TRUE(
      logs.Find("reconcile: succeeded but failed to record history; will re-run next boot"));
}

TEST(RegistryTest, ResultThatCannotBeWrittenGivesTheEmptySummary) {
  tmtest::LogCapture logs;
  auto ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
  Registry registry;
  registry.Register(Fake("odd", [](const core::Context&) -> Outcome {
    // A note the JSON writer cannot encode: Json().dump() throws, and Summary falls back to the
    // empty text with a warning.
    return {MakeResult(testing::PlainResult{"\xff\xfe"}), {}};
  }));

  // Captures the summary text that RunPending passes to MarkApplied, so the empty fallback can be
  // seen.
  class Recording final : public HistoryRepo {
   public:
    std::vector<std::string> summaries;
    core::Result<bool> IsApplied(const core::Context&, const std::string&) override {
      return false;
    }
    core::Error MarkApplied(const core::Context&, const std::string&, const std::string& summary,
                            bool) override {
      summaries.push_back(summary);
      return {};
    }
  } recording;
  EXPECT_THAT(Statuses(registry.RunPending(ctx, recording)), ElementsAre("odd:ok"));
  // The step is still recorded as "ok"; only its summary is empty.
  EXPECT_THAT(recording.summaries, ElementsAre(""));
  EXPECT_TRUE(logs.Find("reconcile: failed to marshal result; recording empty summary"));
}

TEST(RegistryTest, DuplicateNameIsAProgrammingError) {
  Registry registry;
  registry.Register(Fake("global-idp"));
  try {
    // The second Register throws std::logic_error and adds nothing, so the list keeps its single
    // entry.
    registry.Register(Fake("global-idp"));
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "reconcile: duplicate reconciler name \"global-idp\"");
  }
  EXPECT_EQ(registry.All().size(), 1u);
}

TEST(RegistryTest, AllIsACopyInOrderAndGetFindsByExactName) {
  Registry registry;
  auto a = Fake("a");
  auto b = Fake("b");
  registry.Register(a);
  registry.Register(b);

  auto all = registry.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], a);
  EXPECT_EQ(all[1], b);
  // Clearing the returned copy leaves the registry's own list of two intact.
  all.clear();
  EXPECT_EQ(registry.All().size(), 2u);
  EXPECT_EQ(registry.Get("b"), b);
  // The lookup is exact and case-sensitive: "B" does not find "b".
  EXPECT_EQ(registry.Get("B"), nullptr);
  EXPECT_EQ(registry.Get("c"), nullptr);
}

}  // namespace
}  // namespace reconcile
