/*
 * Tests which agent units the reconcile loop wants and why a registration gets none. The
 * incompleteReason cases each change one copy of a complete registration and expect the earliest
 * missing field in the fixed order. The fixture builds a Domain that holds only a listing model, a
 * restart back-off on a fake clock, and a log capture. Each test calls the DesiredFunc from
 * desiredAgentUnits and compares only the keys of the returned factories. The tests cover list
 * order, first-wins per client id, the warn logs, key changes on secret rotation, a failed
 * listing, and units held back by the back-off.
 */
#include "connector/internal/unit/agentctlunit/desired.h"

#include <gtest/gtest.h>

#include <mutex>

#include "connector/internal/logic/listing_registrations_test.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/logcore/context.h"
#include "testing/log_capture.h"

namespace agentctlunit {
namespace {

using ListingModel = logic::testing::ListingRegistrations;

// A registration that passes every check, with id n, client id "client-n" and status registered; n
// becomes the uuid's last digit, and every caller passes a single digit.
logic::Registration Complete(int n) {
  logic::Registration r;
  r.id = n;
  r.uuid = *uuidx::UUID::Parse("00000000-0000-4000-8000-00000000000" + std::to_string(n));
  r.datacenter_url = "https://dc.example";
  r.client_id = "client-" + std::to_string(n);
  r.client_secret = core::Secret("secret");
  r.partner_id = "5f0e1d2c-3b4a-4958-8776-655443322110";
  r.rmx_registration_uuid = *uuidx::UUID::Parse("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
  r.status = logic::RegistrationStatus::kRegistered;
  return r;
}

// An optional that is reset and one set to an empty string give the same reason. With several
// fields missing, the first in the order client id, secret, url, partner id, rmx uuid wins:
// secret, url and rmx missing gives "empty client secret".
TEST(IncompleteReasonTest, FirstMissingFieldInOrderGivesTheReason) {
  struct Case {
    std::string name;
    std::function<void(logic::Registration&)> change;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"complete", [](logic::Registration&) {}, std::nullopt},
      {"no client id", [](logic::Registration& r) { r.client_id.reset(); }, "empty client id"},
      {"empty client id", [](logic::Registration& r) { r.client_id = ""; }, "empty client id"},
      {"no client secret", [](logic::Registration& r) { r.client_secret.reset(); },
       "empty client secret"},
      {"empty client secret", [](logic::Registration& r) { r.client_secret = core::Secret(""); },
       "empty client secret"},
      {"empty datacenter url", [](logic::Registration& r) { r.datacenter_url = ""; },
       "empty datacenter url"},
      {"no partner id", [](logic::Registration& r) { r.partner_id.reset(); }, "empty partner id"},
      {"empty partner id", [](logic::Registration& r) { r.partner_id = ""; }, "empty partner id"},
      {"no rmx registration", [](logic::Registration& r) { r.rmx_registration_uuid.reset(); },
       "empty rmx registration uuid"},
      {"no client id and no partner id",
       [](logic::Registration& r) {
         r.client_id.reset();
         r.partner_id.reset();
       },
       "empty client id"},
      {"everything missing", [](logic::Registration& r) { r = logic::Registration(); },
       "empty client id"},
      {"no secret, no url, no rmx",
       [](logic::Registration& r) {
         r.client_secret.reset();
         r.datacenter_url = "";
         r.rmx_registration_uuid.reset();
       },
       "empty client secret"},
  };
  // Each case starts from a fresh Complete(1), so one case's changes never carry into the next.
  for (const Case& c : cases) {
    logic::Registration r = Complete(1);
    c.change(r);
    EXPECT_EQ(incompleteReason(r), c.want) << c.name;
  }
}

// Members are initialized in declaration order, so clock_ and trigger_ exist before backoff_ takes
// them, and logs_ before ctx_ takes its logger; model_ is set before the constructor body puts it
// in the Domain.
class DesiredTest : public ::testing::Test {
 protected:
  DesiredTest() {
    Domain d;
    d.model = model_;
    domain_ = std::make_shared<const Domain>(std::move(d));
  }

  // Each call gives a new DesiredFunc but shares domain_ and backoff_, so back-off state carries
  // across calls. The factory returns an empty JobFactory because the tests read only keys.
  jobx::DesiredFunc Desired() {
    return desiredAgentUnits(domain_,
                             {endpointmetrics::New(), endpointmetrics::New(), nullptr, nullptr},
                             backoff_, [](agentunit::Domain) { return jobx::JobFactory(); });
  }

  static std::vector<std::string> Keys(const std::vector<jobx::KeyedFactory>& set) {
    std::vector<std::string> keys;
    for (const auto& kf : set) keys.push_back(kf.key);
    return keys;
  }

  std::shared_ptr<ListingModel> model_ = std::make_shared<ListingModel>();
  std::shared_ptr<const Domain> domain_;
  clocking::FakeClock clock_;
  std::shared_ptr<jobx::TriggerQueue> trigger_ = std::make_shared<jobx::TriggerQueue>(1);
  std::shared_ptr<restartBackoff> backoff_ = std::make_shared<restartBackoff>(&clock_, trigger_);
  tmtest::LogCapture logs_;
  core::Context ctx_ = logcore::WithLogger(core::Context::Background(), logs_.logger());
};

// Tracing the list 3, 2 (no partner id), 1 (client id of 3), 4: 3 is kept, 2 is skipped with a
// warn, 1 loses to the earlier client-3, and 4 is kept, giving client-3 then client-4. asked shows
// both statuses were listed, registered first.
TEST_F(DesiredTest, CompleteRegistrationsInListOrderFirstOfAClientIDWins) {
  logic::Registration newer = Complete(3);
  logic::Registration incomplete = Complete(2);
  incomplete.partner_id.reset();
  logic::Registration same_client = Complete(1);
  same_client.client_id = newer.client_id;
  logic::Registration other = Complete(4);
  model_->list = {newer, incomplete, same_client, other};

  auto set = Desired()(ctx_);
  ASSERT_TRUE(set);
  EXPECT_EQ(Keys(*set), (std::vector<std::string>{"client-3", "client-4"}));
  EXPECT_EQ(model_->asked,
            (std::vector<logic::RegistrationStatus>{logic::RegistrationStatus::kRegistered,
                                                    logic::RegistrationStatus::kRegisteredNoSSO}));
  auto rec = logs_.Find("skipping incomplete registration");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, logcore::Level::kWarn);
  // The infra-id field is the incomplete registration's uuid, JSON-quoted.
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "infra-id"),
            "\"" + incomplete.uuid.String() + "\"");
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "reason"), "\"empty partner id\"");

  // Repeated at every reconcile for as long as it stays incomplete.
  ASSERT_TRUE(Desired()(ctx_));
  // One warn per reconcile: two calls give two.
  int skipped = 0;
  for (const auto& m : logs_.Messages()) skipped += m == "skipping incomplete registration";
  EXPECT_EQ(skipped, 2);
}

// A new client secret under the same client id gives the registration a unit of a new key, so
// that the reconcile replaces the unit (whose token source holds the old secret) with one that
// uses the new secret; an unchanged secret keeps the unit, also across reconciles.
TEST_F(DesiredTest, ANewClientSecretReplacesTheUnit) {
  // The same DesiredFunc is reused. With unchanged secrets its keys stay equal across calls, so
  // the reconcile keeps the units running.
  jobx::DesiredFunc desired = Desired();
  model_->list = {Complete(1), Complete(2)};
  auto set = desired(ctx_);
  ASSERT_TRUE(set);
  EXPECT_EQ(Keys(*set), (std::vector<std::string>{"client-1", "client-2"}));
  set = desired(ctx_);
  ASSERT_TRUE(set);
  EXPECT_EQ(Keys(*set), (std::vector<std::string>{"client-1", "client-2"}));

  // The listing model returns list as it stands, so this edit is what the next reconcile reads.
  model_->list[0].client_secret = core::Secret("rotated");
  set = desired(ctx_);
  ASSERT_TRUE(set);
  const std::vector<std::string> rotated = Keys(*set);
  ASSERT_EQ(rotated.size(), 2u);
  EXPECT_NE(rotated[0], "client-1");
  // The new key differs from the bare client id but must not carry the secret's text.
  EXPECT_EQ(rotated[0].find("rotated"), std::string::npos) << "the key shows nothing of it";
  EXPECT_EQ(rotated[1], "client-2");
  set = desired(ctx_);
  ASSERT_TRUE(set);
  EXPECT_EQ(Keys(*set), rotated);

  // Rotated again, even back to the first secret: a new unit each time.
  model_->list[0].client_secret = core::Secret("secret");
  // Going back to the original secret still gives a key unlike both earlier ones, so the key does
  // not follow from the secret's value alone.
  set = desired(ctx_);
  ASSERT_TRUE(set);
  EXPECT_NE(Keys(*set)[0], rotated[0]);
  EXPECT_NE(Keys(*set)[0], "client-1");
}

// With err set the DesiredFunc yields a falsy result, an unknown set rather than an empty one.
TEST_F(DesiredTest, FailedListingIsLoggedAndLeavesTheSetUnknown) {
  model_->err = core::New("connection refused");
  EXPECT_FALSE(Desired()(ctx_));
  auto rec = logs_.Find("failed to list registrations for desired agent units");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, logcore::Level::kWarn);
  EXPECT_NE(tmtest::LogCapture::FieldJSON(*rec, "error")->find("connection refused"),
            std::string::npos);
}

// Failed starts client-1's first wait of one second on the fake clock. Until that passes Ready is
// false and the key is left out. After Advance the timer clears the wait and client-1 returns in
// list order.
TEST_F(DesiredTest, UnitWaitingForItsRestartIsLeftOutUntilItsWaitIsOver) {
  model_->list = {Complete(1), Complete(2)};
  backoff_->Failed(ctx_, "client-1");
  auto set = Desired()(ctx_);
  ASSERT_TRUE(set);
  EXPECT_EQ(Keys(*set), std::vector<std::string>{"client-2"});
  clock_.Advance(std::chrono::seconds(1));
  set = Desired()(ctx_);
  ASSERT_TRUE(set);
  EXPECT_EQ(Keys(*set), (std::vector<std::string>{"client-1", "client-2"}));
}

}  // namespace
}  // namespace agentctlunit
