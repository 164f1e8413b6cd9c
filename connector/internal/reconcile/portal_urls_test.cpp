#include "connector/internal/reconcile/portal_urls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/internal/reconcile/global_idp.h"
#include "connector/internal/reconcile/global_idp_fixture_test.h"
#include "connector/internal/reconcile/history.h"
#include "connector/internal/reconcile/registry.h"

namespace reconcile {
namespace {

using namespace testing;  // NOLINT: the fixture's seeds
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr char kNoSSO[] = "10000000-0000-4000-8000-00000000000a";
constexpr char kNoInfra[] = "10000000-0000-4000-8000-00000000000b";
constexpr char kNoURL[] = "10000000-0000-4000-8000-00000000000c";
constexpr char kIPv6[] = "10000000-0000-4000-8000-00000000000d";
constexpr char kNoHost[] = "10000000-0000-4000-8000-00000000000e";

class PortalURLsTest : public ZvmsRetrofitTest {
 protected:
  static std::vector<std::string> Entries(const PortalURLResult& r) {
    std::vector<std::string> out;
    for (const auto& s : r.skipped) out.push_back(s.registration_uuid + " skipped: " + s.reason);
    for (const auto& f : r.failures) out.push_back(f.registration_uuid + " failed: " + f.error);
    return out;
  }
  std::string Path(const std::string& uuid, const std::string& tail = "") {
    return "/api/zarn_velt/v1/registrations/" + Infra(uuid) + tail;
  }
};

// Every registration with single sign-on gets its portal URL and login URL; those without are
// skipped with the first reason that applies.
TEST_F(PortalURLsTest, SelfServicePortalURLSendsTheLoginURLOfEachRegistration) {
  Provision();
  AddZvRegistration({.uuid = kReg, .idp_id = "idp-7", .self_service_panel_url = "https://ssp/"});
  AddZvRegistration({.uuid = kNoSSO, .idp_id = ""});
  AddZvRegistration({.uuid = kNoInfra, .infra = false});
  AddZvRegistration({.uuid = kNoURL, .self_service_panel_url = ""});
  auto r = NewSelfServicePortalURL(ZvDeps(), Zvms());

  auto run = Run(*r);
  ASSERT_OK(run.error);
  const auto& res = Result<SelfServicePortalURLResult>(run);
  EXPECT_EQ(res.reconciled, 1);
  EXPECT_THAT(Entries(res),
              UnorderedElementsAre(std::string(kNoSSO) + " skipped: " + kNoIdpIDReason,
                                   std::string(kNoInfra) + " skipped: " + kNoInfraUUIDReason,
                                   std::string(kNoURL) + " skipped: " + kNoSelfServiceURLReason));
  EXPECT_FALSE(ResultIsIncomplete(run.step.result));
  // No slash handling: the URL is sent as the registration has it.
  EXPECT_THAT(ZvmsCalls(), ElementsAre("POST " + Path(kReg, "/idp") +
                                       R"( {"formatted_sso_url":"https://ssp//login/zv/idp-7",)"
                                       R"("self_service_portal_url":"https://ssp/"})"));
  const nlohmann::ordered_json json = run.step.result->Json();
  EXPECT_EQ(json["reconciled"], 1);
  EXPECT_EQ(json["skipped"].size(), 3u);
  EXPECT_FALSE(json.contains("failures"));
}

// A login URL that ZVMS did not take leaves the boot run's record incomplete, so the next boot
// sends it again; once it went through the pass is applied and left out.
TEST_F(PortalURLsTest, AFailedLoginURLPushIsSentAgainAtTheNextBoot) {
  Provision();
  AddZvRegistration({.uuid = kReg});
  Registry registry;
  registry.Register(NewSelfServicePortalURL(ZvDeps(), Zvms()));
  auto history = NewHistoryRepo(ZvDeps().db);
  const std::string incomplete =
      "SELECT incomplete::text FROM reconcile_history WHERE name = 'self-service-portal-url'";

  fail_push_ = true;
  auto boot1 = registry.RunPending(cctx(), *history);
  ASSERT_EQ(boot1.size(), 1u);
  EXPECT_EQ(boot1[0].status, StepStatus::kOk);
  EXPECT_EQ(Value(incomplete), "true");
  ASSERT_EQ(ZvmsCalls().size(), 1u);

  fail_push_ = false;
  auto boot2 = registry.RunPending(cctx(), *history);
  EXPECT_EQ(boot2[0].status, StepStatus::kOk);
  EXPECT_EQ(Value(incomplete), "false");
  EXPECT_THAT(ZvmsCalls(), ElementsAre(::testing::HasSubstr("/login/zv/idp-global")));

  auto boot3 = registry.RunPending(cctx(), *history);
  EXPECT_EQ(boot3[0].reason, "already applied");
  EXPECT_THAT(ZvmsCalls(), IsEmpty());
}

// The panel URL is port 8888 of the portal's host over HTTPS, or of the identity service's
// public endpoint without a portal URL; a portal URL without a host fails without falling back.
// Only the URL is sent: the cluster's capabilities stay as ZVMS has them.
TEST_F(PortalURLsTest, AdminPanelURLSendsThePanelAddressAlone) {
  Provision();
  AddZvRegistration({.uuid = kReg, .self_service_panel_url = "http://ssp.example:8443/portal"});
  AddZvRegistration({.uuid = kNoSSO, .idp_id = "", .self_service_panel_url = ""});
  AddZvRegistration({.uuid = kNoInfra, .infra = false});
  AddZvRegistration({.uuid = kIPv6, .self_service_panel_url = "https://[fd00::1]:9/x"});
  AddZvRegistration({.uuid = kNoHost, .self_service_panel_url = "/relative"});
  auto r = NewAdminPanelURL(ZvDeps(), Zvms());

  auto run = Run(*r);
  ASSERT_OK(run.error);
  const auto& res = Result<AdminPanelURLResult>(run);
  EXPECT_EQ(res.reconciled, 3);
  EXPECT_THAT(
      Entries(res),
      ElementsAre(std::string(kNoInfra) + " skipped: " + kNoInfraUUIDReason,
                  std::string(kNoHost) + R"( failed: endpoint URL "/relative" has no hostname)"));
  EXPECT_TRUE(ResultIsIncomplete(run.step.result));
  EXPECT_THAT(
      ZvmsCalls(),
      UnorderedElementsAre(
          "PATCH " + Path(kReg) + R"( {"admin_management_panel_url":"https://ssp.example:8888"})",
          "PATCH " + Path(kNoSSO) + R"( {"admin_management_panel_url":"https://localhost:8888"})",
          "PATCH " + Path(kIPv6) + R"( {"admin_management_panel_url":"https://[fd00::1]:8888"})"));
}

// A panel URL that ZVMS refused is a failure that leaves the pass incomplete; without any
// registration both passes are complete and empty.
TEST_F(PortalURLsTest, ARefusedUpdateIsIncompleteAndNoRegistrationIsEmpty) {
  Provision();
  for (auto r : {NewSelfServicePortalURL(ZvDeps(), Zvms()), NewAdminPanelURL(ZvDeps(), Zvms())}) {
    auto run = Run(*r);
    ASSERT_OK(run.error);
    EXPECT_EQ(run.step.result->Json().dump(), R"({"reconciled":0})");
  }
  AddZvRegistration({.uuid = kReg});
  fail_patch_ = true;
  auto run = Run(*NewAdminPanelURL(ZvDeps(), Zvms()));
  ASSERT_OK(run.error);
  const auto& res = Result<AdminPanelURLResult>(run);
  EXPECT_EQ(res.reconciled, 0);
  ASSERT_EQ(res.failures.size(), 1u);
  EXPECT_THAT(res.failures[0].error, ::testing::StartsWith("failed to update cluster: "));
  EXPECT_TRUE(ResultIsIncomplete(run.step.result));
}

}  // namespace
}  // namespace reconcile
