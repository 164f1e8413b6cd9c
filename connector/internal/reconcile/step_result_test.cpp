/*
 * Checks the JSON that jsonrec::Encode writes for single steps and for aggregates, and the helpers
 * that build records and report incomplete results.
 */
#include "connector/internal/reconcile/step_result.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connector/internal/reconcile/fakes_test.h"
#include "connector/internal/reconcile/record.h"
#include "pkg/jsonrec/record.h"

namespace reconcile {
namespace {

TEST(StepResultTest, JsonCarriesOnlyTheKeysThatHoldSomething) {
  auto record = MakeResult(testing::CountResult{2, {}});
  struct Case {
    StepResult step;
    std::string want;
  };
  // Empty reason and error texts and a null result leave their keys out. The keys that remain keep
  // the order name, status, reason, error, result.
  const Case cases[] = {
      {{"a", StepStatus::kOk, "", "", record},
       R"({"name":"a","status":"ok","result":{"healed":2}})"},
      {{"a", StepStatus::kOk, "", "", nullptr}, R"({"name":"a","status":"ok"})"},
      {{"b", StepStatus::kSkipped, "already applied", "", nullptr},
       R"({"name":"b","status":"skipped","reason":"already applied"})"},
      {{"c", StepStatus::kFailed, "", "panic: boom", record},
       R"({"name":"c","status":"failed","error":"panic: boom","result":{"healed":2}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonrec::Encode(c.step).dump(), c.want);
  }
}

TEST(StepResultTest, AggregateListsTheStepsInOrder) {
  AggregateResult all{{{"a", StepStatus::kOk, "", "", nullptr},
                       {"b", StepStatus::kSkipped, "not available yet", "", nullptr}}};
  EXPECT_EQ(jsonrec::Encode(all).dump(),
            R"({"steps":[{"name":"a","status":"ok"},)"
            R"({"name":"b","status":"skipped","reason":"not available yet"}]})");
  // An aggregate with no steps still writes "steps", as an empty array, because the field is
  // Required.
  EXPECT_EQ(jsonrec::Encode(AggregateResult{}).dump(), R"({"steps":[]})");
}

TEST(StepResultTest, RegistrationEntriesAndIncompleteness) {
  testing::CountResult r{0, {{"6f1c", "failed to build client"}}};
  EXPECT_EQ(
      MakeResult(r)->Json().dump(),
      R"({"healed":0,"failures":[{"registration_uuid":"6f1c","error":"failed to build client"}]})");
  // A CountResult with a failure entry is incomplete. An empty CountResult, a PlainResult and a
  // null record are not.
  EXPECT_TRUE(ResultIsIncomplete(MakeResult(r)));
  EXPECT_FALSE(ResultIsIncomplete(MakeResult(testing::CountResult{})));
  EXPECT_FALSE(ResultIsIncomplete(MakeResult(testing::PlainResult{"x"})));
  EXPECT_FALSE(ResultIsIncomplete(nullptr));
  EXPECT_EQ(jsonrec::Encode(RegistrationReconcileSkip{"u", "no client id"}).dump(),
            R"({"registration_uuid":"u","reason":"no client id"})");
}

}  // namespace
}  // namespace reconcile
