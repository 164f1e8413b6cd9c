#include "connector/internal/logic/model.h"

#include <gtest/gtest.h>

#include <thread>

#include "connector/internal/database/sentinels.h"
#include "testing/pg/temp_database.h"

namespace logic {
namespace {

using uuidx::UUID;

class ModelTest : public tmtest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto opts = db().Options();
    model_ = NewModel(pool(), database::TxOptions{2, false},
                      {opts.client_secret_key, opts.oidc_client_secret_key});
    regs_ = model_->Registrations();
  }
  Registration Create(const std::string& name) {
    RegistrationParams p;
    p.DatacenterURL = "https://" + name;
    p.RegistrationName = name;
    p.AdminPanelURL = "https://admin";
    auto r = regs_->Create(ctx(), p);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : Registration{};
  }
  void Settle(const Registration& r) {
    ASSERT_FALSE(regs_->UpdateStatus(ctx(), r.UUID, RegistrationStatus::kRegistered));
  }
  std::string Count() { return db().QueryValue("SELECT count(*) FROM registrations").value(); }

  std::shared_ptr<Model> model_;
  std::shared_ptr<Registrations> regs_;
};

TEST_F(ModelTest, FirstIsPrimaryThenSecondariesAndOnlyOnePending) {
  Registration first = Create("one");
  EXPECT_EQ(first.Type, RegistrationType::kPrimary);
  EXPECT_EQ(first.Status, RegistrationStatus::kPending);
  EXPECT_EQ(first.Health, HealthStatus::kHealthy);
  EXPECT_EQ(first.ID, 0);  // nothing is read back
  auto stored = regs_->Get(ctx(), first.UUID);
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->AdminPanelURL.has_value());
  EXPECT_FALSE(stored->SelfServicePanelURL.has_value());
  EXPECT_EQ(stored->Health, HealthStatus::kHealthy);

  // While the first is pending, no other registration can be created.
  RegistrationParams p;
  p.DatacenterURL = "https://two";
  p.RegistrationName = "two";
  auto refused = regs_->Create(ctx(), p);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text().rfind("failed to create secondary registration: failed to "
                                         "execute insert registration query for uuid ",
                                         0),
            0u)
      << refused.error().text();
  EXPECT_EQ(Count(), "1");

  Settle(first);
  Registration second = Create("two");
  EXPECT_EQ(second.Type, RegistrationType::kSecondary);
  Settle(second);
  EXPECT_EQ(Create("three").Type, RegistrationType::kSecondary);

  // Two primaries in the table is a state the model refuses to build on.
  ASSERT_FALSE(
      db().Exec("UPDATE registrations SET registration_type = 'primary', status = "
                "'registered'"));
  auto broken = regs_->Create(ctx(), RegistrationParams{"https://four", "four", {}, {}});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text(),
            "unexpected state, more than one registration found, please remove all "
            "registrations");
  EXPECT_EQ(Count(), "3");
}

TEST_F(ModelTest, ConcurrentFirstCreationsLeaveOnePrimary) {
  std::vector<std::thread> threads;
  std::vector<core::Result<Registration>> results(4, core::Error(core::New("not run")));
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = regs_->Create(
          ctx(),
          RegistrationParams{"https://c" + std::to_string(i), "c" + std::to_string(i), {}, {}});
    });
  }
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : results) ok += r.ok();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Count(), "1");
}

TEST_F(ModelTest, DeleteRules) {
  Registration primary = Create("p");
  Settle(primary);
  Registration secondary = Create("s");
  Settle(secondary);

  EXPECT_EQ(regs_->Delete(ctx(), primary.UUID).text(),
            "can't delete registration since it primary and have secondary registrations");
  EXPECT_FALSE(regs_->Delete(ctx(), secondary.UUID));
  EXPECT_FALSE(regs_->Delete(ctx(), primary.UUID));
  EXPECT_EQ(regs_->Delete(ctx(), primary.UUID), ErrRegistrationNotFound);
  EXPECT_EQ(Count(), "0");
}

TEST_F(ModelTest, NotFoundMappingAndConversion) {
  UUID unknown = UUID::NewV4();
  EXPECT_EQ(regs_->Get(ctx(), unknown).error(), ErrRegistrationNotFound);
  EXPECT_EQ(regs_->UpdateStatus(ctx(), unknown, RegistrationStatus::kFailed),
            ErrRegistrationNotFound);
  // These hand the store's own not-found through.
  EXPECT_EQ(regs_->UpdateOIDCClient(ctx(), unknown, "i", "d", "u", "c", "s"),
            database::ErrRegistrationNotFound);
  EXPECT_EQ(regs_->UpdateHealth(ctx(), unknown, HealthStatus::kUnhealthy),
            database::ErrRegistrationNotFound);
  EXPECT_EQ(regs_->UpdateSelfServicePanelURL(ctx(), unknown, "x"),
            database::ErrRegistrationNotFound);
  EXPECT_EQ(regs_->UpdateStatus(ctx(), unknown, RegistrationStatus("bogus"))
                .text()
                .rfind("failed to update registration: ", 0),
            0u);

  Registration r = Create("r");
  UUID rmx = UUID::NewV4();
  ASSERT_FALSE(regs_->UpdateRMXRegistration(ctx(), r.UUID, rmx, "cid", "csecret"));
  ASSERT_FALSE(regs_->UpdatePartnerInfo(ctx(), r.UUID, UUID(), ""));
  ASSERT_FALSE(regs_->UpdateOIDCClient(ctx(), r.UUID, "idp", "dcidp", "https://ssp", "oid", "os"));
  ASSERT_FALSE(regs_->UpdateStatus(ctx(), r.UUID, RegistrationStatus::kRegistered));
  auto got = regs_->Get(ctx(), r.UUID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->RMXRegistrationUUID, rmx);
  EXPECT_EQ(got->ClientSecret, "csecret");
  EXPECT_EQ(got->OIDCClientSecret, "os");
  EXPECT_FALSE(got->PartnerID.has_value());  // the nil UUID reads as absent
  EXPECT_EQ(got->PartnerName, "");           // the empty text stays present
  EXPECT_GT(got->ID, 0);

  UUID partner = UUID::NewV4();
  ASSERT_FALSE(regs_->UpdatePartnerInfo(ctx(), r.UUID, partner, "acme"));
  EXPECT_EQ(regs_->Get(ctx(), r.UUID)->PartnerID, partner.String());

  auto listed = regs_->ListByStatus(
      ctx(), {RegistrationStatus::kRegistered, RegistrationStatus::kRegisteredNoSSO});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().UUID, r.UUID);
  EXPECT_TRUE(regs_->ListByStatus(ctx(), {})->empty());
  EXPECT_EQ(regs_->List(ctx())->size(), 1u);

  database::ZarnVeltConfiguration cfg;
  cfg.DomainID = "dom";
  cfg.VANetworkIDs.values = {"n"};
  InfraInfo info = MakeInfraInfo(*got, cfg);
  EXPECT_EQ(info.RMXInfraID, rmx.String());
  EXPECT_EQ(info.ClientSecret, "csecret");
  EXPECT_EQ(info.PartnerID, "");
  EXPECT_EQ(info.DomainID, "dom");
  EXPECT_EQ(info.VANetworkIDs, std::vector<std::string>{"n"});
}

}  // namespace
}  // namespace logic
