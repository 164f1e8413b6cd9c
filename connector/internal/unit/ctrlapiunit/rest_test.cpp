#include "connector/internal/unit/ctrlapiunit/rest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "connector/internal/logic/model.h"
#include "connector/internal/unit/ctrlapiunit/controller/code_flow.h"
#include "connector/internal/unit/ctrlapiunit/controller/registration_controller.h"
#include "connector/internal/unit/ctrlapiunit/server.h"
#include "pkg/logcore/context.h"
#include "testing/cloudfake/backup_account_server.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/httpfake/fake_server.h"
#include "testing/httpfake/raw_client.h"
#include "testing/log_capture.h"
#include "testing/pg/registration_model.h"
#include "testing/pg/temp_database.h"
#include "testing/temp_dir.h"
#include "testing/unit_env.h"

namespace ctrlapiunit {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The register route over the socket, with a controller whose cluster bootstrap the test
// decides.
class RegisterRouteTest : public tmtest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_->cfg.registration.client_timeout = 10s;
    model_ = tmtest::NewRegistrationModel(pool(), db().Options());
    portal_.AddClient(controller::kRegistrationClientID, "");
    auto [ctx, cancel] =
        core::WithCancel(logcore::WithLogger(core::Context::Background(), logs_.logger()));
    cancel_ = cancel;
    scheduler_ = *jobs::NewScheduler();
    scheduler_->Start(ctx);

    controller::Domain d;
    d.env = env_;
    d.registrations = model_->Registrations();
    d.scheduler = scheduler_;
    d.metrics = controller::NewClientMetrics();
    auto r = std::make_shared<rest>();
    r->registration_controller = controller::NewRegistrationController(
        d, {}, [this](const core::Context&) { return bootstrap_error_; });
    auto created =
        newServerOnUnixSocket(socket_, createRoutingTable(r), env_->Registrar(), logs_.logger());
    ASSERT_OK(created);
    closer_ = created->closer;
    server_ = std::thread([job = created->job, ctx = ctx] { EXPECT_OK(job(ctx)); });
  }

  void TearDown() override {
    if (cancel_) cancel_();
    if (server_.joinable()) server_.join();
    if (scheduler_) {
      EXPECT_OK(scheduler_->Stop());
    }
    if (closer_) {
      EXPECT_OK((*closer_)());
    }
    PgTest::TearDown();
  }

  httpfake::RawResponse Post(const std::string& body) {
    httpfake::RawResponse res;
    EXPECT_TRUE(tmtest::Eventually(
        [&] {
          auto c = httpfake::RawClient::ConnectUnix(socket_);
          if (!c.ok()) return false;
          c->SendRequest("POST", std::string(kBasePath) + "/registrations", body, "");
          auto got = c->ReadResponse();
          if (got.ok()) res = *got;
          return got.ok();
        },
        10s));
    return res;
  }

  tmtest::TempDir dir_;
  std::string socket_ = dir_.path() + "/ctl.sock";
  std::shared_ptr<tmtest::UnitEnv> env_ = std::make_shared<tmtest::UnitEnv>();
  std::shared_ptr<logic::Model> model_;
  tmtest::LogCapture logs_;
  httpfake::Server cloud_;
  // The datacenter's portal below "/portal".
  cloudfake::BackupAccountServer portal_{cloud_, "/portal"};
  core::Error bootstrap_error_;
  core::CancelFunc cancel_;
  std::shared_ptr<jobs::Scheduler> scheduler_;
  std::optional<iox::CloseFunc> closer_;
  std::thread server_;
};

TEST_F(RegisterRouteTest, AnswersWithTheConsentURLAndLogsNoBody) {
  const std::string dc = cloud_.Url() + "/portal";
  auto res = Post(R"({"datacenter_url":")" + dc +
                  R"(","registration_name":"Lab 1","admin_panel_url":"https://ignored"})");
  ASSERT_EQ(res.status, 201) << res.body;
  auto body = nlohmann::json::parse(res.body);
  EXPECT_EQ(body["device_code"], "device-code-1");
  EXPECT_EQ(body["expires_in"], 600);
  EXPECT_EQ(body["registration_type"], "primary");
  EXPECT_EQ(body["user_code"], "USER-1");
  EXPECT_EQ(body["verification_uri_complete"],
            dc + "/u#/zarn-velt/consent-page?cluster-name=Lab+1&fullscreen=1&user-code=USER-1");
  auto row = model_->Registrations()->Get(core::Context::Background(),
                                          *uuidx::UUID::Parse(body["id"].get<std::string>()));
  ASSERT_OK(row);
  EXPECT_EQ(row->status, logic::RegistrationStatus::kPending);
  EXPECT_EQ(row->admin_panel_url, std::nullopt);

  EXPECT_TRUE(logs_.Find("registration has been started").has_value());
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("device-code-1")));
}

TEST_F(RegisterRouteTest, ABootstrapFailureIsTheRouteError) {
  bootstrap_error_ = core::New("keystone is down");
  auto res = Post(R"({"datacenter_url":")" + cloud_.Url() + "/portal\"}");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            R"({"error":{"domain":"ZarnVeltConnector","code":"CreateRegistrationError",)"
            R"("message":"failed to create registration: failed to ensure zarn velt domain )"
            R"(with projects: keystone is down"}})");
}

// A URL that carries a user or password is refused before the registration starts: no row
// holds it, and neither the answer nor the log repeats the password.
TEST_F(RegisterRouteTest, RefusesURLsWithUserInformation) {
  const std::string dc = cloud_.Url() + "/portal";
  const std::string kPassword = "s3cret-Pw";
  const std::string with_password = "admin:" + kPassword + "@";
  struct Case {
    std::string body;
    std::string rule;
  };
  const std::vector<Case> cases = {
      {R"({"datacenter_url":")" + std::string(dc).insert(dc.find("//") + 2, with_password) +
           R"("})",
       "datacenter url must not contain user information"},
      {R"({"datacenter_url":")" + dc + R"(","self_service_panel_url":"https://)" + with_password +
           R"(ssp.example"})",
       "self-service panel url must not contain user information"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = Post(c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"error":{"domain":"ZarnVeltConnector","code":)"
                        R"("InvalidRequestParameters","message":"invalid registration request )"
                        R"(parameters: )" +
                            c.rule + R"("}})");
  }
  auto rows = model_->Registrations()->List(core::Context::Background());
  ASSERT_OK(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_TRUE(logs_.Find("request accepted").has_value());
  EXPECT_THAT(logs_.Text(), Not(HasSubstr(kPassword)));
}

}  // namespace
}  // namespace ctrlapiunit
