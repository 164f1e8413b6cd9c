/*
 * Tests the control API end to end over a Unix socket in a temporary directory. Each fixture
 * builds a controller as the unit would, over a temporary Postgres database and in-process fakes
 * of the cloud and cluster. It serves createRoutingTable's routes with newServerOnUnixSocket on a
 * thread of its own and sends raw HTTP requests. RegisterRouteTest drives the registration routes
 * and injects the cluster bootstrap's result through bootstrap_error_; UserInfoRouteTest drives
 * GET /user_info with tokens signed by a fake issuer. Each request retries until the socket
 * answers, since the server thread may not be listening yet, and each TearDown stops the server
 * before the database is dropped.
 */
#include "connector/internal/unit/ctrlapiunit/rest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "connector/internal/logic/model.h"
#include "connector/internal/unit/ctrlapiunit/controller/code_flow.h"
#include "connector/internal/unit/ctrlapiunit/controller/registration_controller.h"
#include "connector/internal/unit/ctrlapiunit/controller/user_info_controller.h"
#include "connector/internal/unit/ctrlapiunit/server.h"
#include "pkg/clocking/clock.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/eventbus/bus.h"
#include "pkg/logcore/context.h"
#include "testing/cloudfake/backup_account_server.h"
#include "testing/cloudfake/openid_issuer.h"
#include "testing/cloudfake/trusting_parser.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/clusterfake/zarnvelt_hub.h"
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
    // A skipped or failed base setup leaves the members unset, so TearDown checks each one before
    // using it.
    if (IsSkipped() || HasFatalFailure()) return;
    env_->cfg.registration.client_timeout = 10s;
    model_ = tmtest::NewRegistrationModel(pool(), db().Options());
    // The portal fake knows the registration client, so the device flow the route starts finds it.
    portal_.AddClient(controller::kRegistrationClientID, "");
    auto [app, cancel] =
        core::WithCancel(logcore::WithLogger(core::Context::Background(), logs_.logger()));
    cancel_ = cancel;
    // The daemon's context carries the cleanup context that outlives a stop.
    cleanup_ = cleanupctx::New(app, 30s);
    const core::Context ctx = cleanup_.ctx;
    scheduler_ = *jobs::NewScheduler();
    scheduler_->Start(ctx);

    controller::Domain d;
    d.env = env_;
    // The code flow renews its row's lease through the database.
    d.db = std::shared_ptr<database::Database>(&Database(), [](database::Database*) {});
    d.registrations = model_->Registrations();
    d.scheduler = scheduler_;
    d.metrics = controller::NewClientMetrics();
    auto r = std::make_shared<rest>();
    // Stands in for the cluster bootstrap. It returns bootstrap_error_ as it is when each
    // registration runs, so a test can set a failure after SetUp.
    r->registration_controller = controller::NewRegistrationController(
        d, {}, [this](const core::Context&) { return bootstrap_error_; });
    auto created =
        newServerOnUnixSocket(socket_, createRoutingTable(r), env_->Registrar(), logs_.logger());
    ASSERT_OK(created);
    closer_ = created->closer;
    // The server's job runs on its own thread until its context ends, and its own result is
    // checked there.
    server_ = std::thread([job = created->job, ctx = ctx] { EXPECT_OK(job(ctx)); });
  }

  void TearDown() override {
    // Order: end the app context so the server job returns, join its thread, stop the scheduler,
    // close the socket, then end the cleanup context and drop the database.
    if (cancel_) cancel_();
    if (server_.joinable()) server_.join();
    if (scheduler_) {
      EXPECT_OK(scheduler_->Stop());
    }
    if (closer_) {
      EXPECT_OK((*closer_)());
    }
    if (cleanup_.cancel) cleanup_.cancel();
    PgTest::TearDown();
  }

  // Counts rows straight from the model, not through the API. A failed List counts as 0 and also
  // fails the test.
  size_t Rows() {
    auto rows = model_->Registrations()->List(core::Context::Background());
    EXPECT_OK(rows);
    return rows.ok() ? rows->size() : 0;
  }

  httpfake::RawResponse Post(const std::string& body) {
    httpfake::RawResponse res;
    // Retries connect, send and read for up to ten seconds. It returns the last answer read, or a
    // default one if none came.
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
  cleanupctx::Result cleanup_;
  std::shared_ptr<jobs::Scheduler> scheduler_;
  std::optional<iox::CloseFunc> closer_;
  std::thread server_;
};

// admin_panel_url is not a field of the request, so the row has no admin panel URL. The device
// code appears in the answer and nowhere in the log, because the register route's bodies are
// secret.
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
  // The registration name "Lab 1" appears form-encoded as "Lab+1" in the consent URL.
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

// A registration being deleted (unregistered) is refused by every route but the deletion's, in
// the words of its state, with the route's code and the status the route gives a refusal; the
// cloud hears nothing of it.
TEST_F(RegisterRouteTest, ARegistrationBeingDeletedIsRefusedInTheWordsOfItsState) {
  const std::string dc = cloud_.Url() + "/portal";
  const core::Context ctx = core::Context::Background();
  // A secondary: a new registration beside a primary being deleted is refused in words of its
  // own.
  logic::RegistrationParams p;
  // The primary is written straight into the model as registered; only the second row is moved to
  // unregistered.
  p.datacenter_url = cloud_.Url() + "/primary";
  auto primary = model_->Registrations()->Create(ctx, p);
  ASSERT_OK(primary);
  ASSERT_OK(model_->Registrations()->UpdateStatus(ctx, primary->uuid,
                                                  logic::RegistrationStatus::kRegistered));
  p.datacenter_url = dc;
  auto reg = model_->Registrations()->Create(ctx, p);
  ASSERT_OK(reg);
  ASSERT_OK(model_->Registrations()->UpdateRMXRegistration(ctx, reg->uuid, uuidx::UUID::NewV4(),
                                                           "zvc-1", core::Secret("zvc-secret-1")));
  ASSERT_OK(model_->Registrations()->UpdateStatus(ctx, reg->uuid,
                                                  logic::RegistrationStatus::kUnregistered));
  const std::string id = reg->uuid.String();
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    httpfake::RawResponse res;
    EXPECT_TRUE(tmtest::Eventually(
        [&] {
          auto c = httpfake::RawClient::ConnectUnix(socket_);
          if (!c.ok()) return false;
          c->SendRequest(method, std::string(kBasePath) + path, body, "");
          auto got = c->ReadResponse();
          if (got.ok()) res = *got;
          return got.ok();
        },
        10s));
    return res;
  };
  // The full error body expected: domain, code and message in this order, with no other field.
  auto answer = [](const std::string& code, const std::string& message) {
    return R"({"error":{"domain":"ZarnVeltConnector","code":")" + code + R"(","message":")" +
           message + R"("}})";
  };
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string code;
    std::string message;
  };
  // The create message carries the prefix twice: once as the route's summary and once inside the
  // controller's error.
  const std::vector<Case> cases = {
      {"POST", "/registrations", R"({"datacenter_url":")" + dc + R"("})", "CreateRegistrationError",
       "failed to create registration: failed to create registration: the registration of this "
       "datacenter is being deleted (status unregistered); register again once it is gone"},
      {"PATCH", "/registrations/" + id, R"({"self_service_panel_url":"https://ssp.example"})",
       "UpdateRegistrationError",
       "failed to update registration: registration " + id +
           " is being deleted (status unregistered)"},
      {"POST", "/va/redeploy", R"({"registration_id":")" + id + R"(","tenant_uuid":"t"})",
       "RedeployVAError",
       "failed to trigger VA redeploy: registration " + id +
           " is being deleted (status unregistered)"},
  };
  cloud_.ClearRequests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = call(c.method, c.path, c.body);
    // Each refusal is a 500, since ServerError answers every failure that is not a not-found with
    // 500.
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, answer(c.code, c.message));
  }
  // No request reached the fake cloud, and both rows are still there.
  EXPECT_TRUE(cloud_.Requests().empty());
  EXPECT_EQ(Rows(), 2u);
}

TEST_F(RegisterRouteTest, ABootstrapFailureIsTheRouteError) {
  // The injected text reaches the answer after the route's summary and the controller's own
  // prefix.
  bootstrap_error_ = core::New("keystone is down");
  auto res = Post(R"({"datacenter_url":")" + cloud_.Url() + "/portal\"}");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            R"({"error":{"domain":"ZarnVeltConnector","code":"CreateRegistrationError",)"
            R"("message":"failed to create registration: failed to ensure zarn velt domain )"
            R"(with projects: keystone is down"}})");
}

// The client gives up while the identity provider has not answered the device authorization:
// the row made for it goes again, although the request's context has ended, and the next
// registration starts.
TEST_F(RegisterRouteTest, AClientGoneDuringTheDeviceAuthorizationLeavesNoRow) {
  const std::string path = "/portal/qh/idp/device_authorization";
  // The flow started below polls the same server until the fixture ends.
  auto hold = std::make_shared<std::atomic<bool>>(true);
  cloud_.Intercept([this, hold, path](server::Handler next) {
    return [this, hold, path, next](server::Request& r) {
      // Only the device authorization stalls while hold is set; every other path goes through to
      // the fake.
      if (*hold && r.path == path) return cloud_.Play(httpfake::Reply::Stalled(), r);
      return next(r);
    };
  });
  const std::string body = R"({"datacenter_url":")" + cloud_.Url() + "/portal\"}";
  {
    auto c = httpfake::RawClient::ConnectUnix(socket_);
    ASSERT_OK(c);
    c->SendRequest("POST", std::string(kBasePath) + "/registrations", body, "");
    // Waits until the stalled call has reached the fake, which means the row exists, before
    // dropping the client.
    ASSERT_TRUE(tmtest::Eventually([&] { return cloud_.Requests("POST", path).size() == 1; }, 10s));
    ASSERT_EQ(Rows(), 1u);
  }  // the client goes
  // Closing the socket ends the request's context, yet the pending row must still be removed.
  EXPECT_TRUE(tmtest::Eventually([&] { return Rows() == 0; }, 10s)) << "a pending row is left";

  *hold = false;
  auto res = Post(body);
  EXPECT_EQ(res.status, 201) << res.body;
}

// Registrations at once: one starts, the others are told in words what conflicts, with the
// route's code and status and no text of the database.
TEST_F(RegisterRouteTest, ConcurrentRegistrationsAreRefusedInPlainWords) {
  const std::string body = R"({"datacenter_url":")" + cloud_.Url() + "/portal\"}";
  // Twenty posts on separate threads, each with Post's retries. Exactly one may get 201.
  std::vector<httpfake::RawResponse> answers(20);
  std::vector<std::thread> posts;
  for (auto& a : answers) posts.emplace_back([&] { a = Post(body); });
  for (auto& t : posts) t.join();
  const std::string prefix =
      R"({"error":{"domain":"ZarnVeltConnector","code":"CreateRegistrationError",)"
      R"("message":"failed to create registration: failed to create registration: )";
  int created = 0;
  for (const auto& a : answers) {
    if (a.status == 201) {
      ++created;
      continue;
    }
    // Every loser is a 500 with the route's code, and only these two full bodies pass, so no
    // database text can slip into the message.
    EXPECT_EQ(a.status, 500);
    EXPECT_THAT(a.body, ::testing::AnyOf(
                            prefix + R"(another registration is pending or being configured"}})",
                            prefix + R"(this datacenter is registered already"}})"));
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(Rows(), 1u);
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
    // Validate refuses each case, so the answer is 400 with the rule after the route's summary.
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"error":{"domain":"ZarnVeltConnector","code":)"
                        R"("InvalidRequestParameters","message":"invalid registration request )"
                        R"(parameters: )" +
                            c.rule + R"("}})");
  }
  auto rows = model_->Registrations()->List(core::Context::Background());
  ASSERT_OK(rows);
  EXPECT_TRUE(rows->empty());
  // The request reached the server, which logged its acceptance, yet the password appears in no
  // log line.
  EXPECT_TRUE(logs_.Find("request accepted").has_value());
  EXPECT_THAT(logs_.Text(), Not(HasSubstr(kPassword)));
}

// GET /user_info over the control socket, with the user-info controller over the database's
// registered rows, the cluster's identity service, and a datacenter that is the token issuer
// and the account server at once.
class UserInfoRouteTest : public tmtest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The issuer signs with key k1, the one Token names.
    ASSERT_OK(idp_.AddRsaKey("k1"));
    // The account server knows the client id and secret that Register writes into the row.
    accounts_.AddClient("zvc-1", "zvc-secret-1");
    account_servers_users::User u;
    u.id = *uuidx::UUID::Parse(kUser);
    u.enabled = true;
    u.contact.email = "ada@example.com";
    u.contact.firstname = "Ada";
    u.contact.lastname = "Lovelace";
    accounts_.AddUser(u);
    env_->cfg.registration.client_timeout = 10s;
    // SetUp starts no server. A test first writes rows with Register, then calls Serve, which
    // reads the registered rows when it builds the controller.
    model_ = tmtest::NewRegistrationModel(pool(), db().Options());
  }

  void TearDown() override {
    if (cancel_) cancel_();
    if (server_.joinable()) server_.join();
    if (closer_) {
      EXPECT_OK((*closer_)());
    }
    PgTest::TearDown();
  }

  // A row of the issuer's datacenter in status registered, with its OIDC client.
  void Register(const std::string& oidc_client) {
    logic::RegistrationParams params;
    params.datacenter_url = idp_.Address();
    params.registration_name = "lab";
    auto reg = model_->Registrations()->Create(ctx(), params);
    ASSERT_OK(reg);
    ASSERT_OK(model_->Registrations()->UpdateRMXRegistration(
        ctx(), reg->uuid, uuidx::UUID::NewV4(), "zvc-1", core::Secret("zvc-secret-1")));
    ASSERT_OK(model_->Registrations()->UpdateOIDCClient(ctx(), reg->uuid, "idp-1", "dc-idp-1",
                                                        "https://ssp.example", oidc_client,
                                                        core::Secret("oidc-secret")));
    // The row only becomes registered at this point, and Serve lists rows by that status.
    ASSERT_OK(model_->Registrations()->UpdateStatus(ctx(), reg->uuid,
                                                    logic::RegistrationStatus::kRegistered));
  }

  // Serves the route with a controller made over the registered rows, as the unit makes it;
  // only the parser trusts the issuer's test CA.
  void Serve() {
    controller::Domain d;
    d.env = env_;
    // The account server shares the issuer's test certificate.
    d.hcb = httpcx::ClientBuilder(clocking::Real()).WithInsecure(true);
    d.event_bus = eventbus::New();
    d.registrations = model_->Registrations();
    d.zv_hub = clusterfake::NewZarnVeltHub(cluster_);
    controller::UserInfoClients clients =
        controller::NewUserInfoClients(d, controller::NewClientMetrics());
    // Replaces the parser factory so tokens are checked against the issuer's test CA, with a 60 s
    // timeout.
    clients.new_parser = [ca = idp_.CaPem()](const std::vector<idp_token::TrustedIssuer>& issuers,
                                             std::vector<std::string> audiences) {
      // TLS with the in-process issuer on a loaded machine can outlast the default.
      return cloudfake::NewParserTrusting(issuers, std::move(audiences), ca, 60s);
    };
    auto registered =
        model_->Registrations()->ListByStatus(ctx(), {logic::RegistrationStatus::kRegistered});
    ASSERT_OK(registered);
    const core::Context log_ctx = logcore::WithLogger(core::Context::Background(), logs_.logger());
    auto controller = controller::NewUserInfoControllerWith(log_ctx, d, *registered, clients);
    ASSERT_OK(controller);
    auto r = std::make_shared<rest>();
    r->user_info_controller = *controller;
    auto created =
        newServerOnUnixSocket(socket_, createRoutingTable(r), env_->Registrar(), logs_.logger());
    ASSERT_OK(created);
    closer_ = created->closer;
    // The server runs on its own cancelable context, which TearDown cancels first.
    auto [run, cancel] = core::WithCancel(log_ctx);
    cancel_ = cancel;
    server_ = std::thread([job = created->job, run = run] { EXPECT_OK(job(run)); });
  }

  // The issuer's token for the user, naming `audience`, valid for ten minutes.
  std::string Token(const std::string& audience) {
    // Seconds since the epoch, so exp lies ten minutes after signing.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return idp_.Sign(
        {{"iss", idp_.Address()},
         {"sub", kUser},
         {"aud", {audience}},
         {"exp", now + 600},
         {"scope", {{{"tid", "t-1"}, {"rn", "zarn_velt_management_service"}, {"role", "viewer"}}}}},
        "k1");
  }

  httpfake::RawResponse Get(const std::string& korvane_token) {
    httpfake::RawResponse res;
    EXPECT_TRUE(tmtest::Eventually(
        [&] {
          auto c = httpfake::RawClient::ConnectUnix(socket_);
          if (!c.ok()) return false;
          // Taken on every try: the last token the cluster's identity fake has issued.
          const std::string admin = cluster_.cluster.keystone().Issued().back();
          c->SendRequest(
              "GET", std::string(kBasePath) + "/user_info", "",
              "x-auth-token: " + admin + "\r\nX-Korvane-Token: " + korvane_token + "\r\n");
          auto got = c->ReadResponse();
          if (got.ok()) res = *got;
          return got.ok();
        },
        60s));
    return res;
  }

  // The subject of every token; the answer's sub joins it with the tenant, e.g. kUser followed by
  // "-t-1".
  static constexpr char kUser[] = "6f1c0d52-7a39-4c55-9a57-3e1f2b9d0a11";
  tmtest::TempDir dir_;
  std::string socket_ = dir_.path() + "/ctl.sock";
  std::shared_ptr<tmtest::UnitEnv> env_ = std::make_shared<tmtest::UnitEnv>();
  std::shared_ptr<logic::Model> model_;
  tmtest::LogCapture logs_;
  clusterfake::HubEnv cluster_;
  cloudfake::OpenIdIssuer idp_;
  cloudfake::BackupAccountServer accounts_{idp_.server()};
  core::CancelFunc cancel_;
  std::optional<iox::CloseFunc> closer_;
  std::thread server_;
};

// One registered row with client oidc-a. A token for that audience is answered with the user from
// the account server; a token for another audience gets a 500.
TEST_F(UserInfoRouteTest, AnswersTheUserOfATokenForARegisteredClient) {
  Register("oidc-a");
  Serve();
  if (HasFatalFailure()) return;
  auto res = Get(Token("oidc-a"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  auto body = nlohmann::json::parse(res.body);
  EXPECT_EQ(body["sub"].get<std::string>(), std::string(kUser) + "-t-1");
  EXPECT_EQ(body["aud"].get<std::string>(), "oidc-a");
  EXPECT_EQ(body["email"].get<std::string>(), "ada@example.com");
  EXPECT_EQ(body["name"].get<std::string>(), "Ada Lovelace");
  EXPECT_EQ(body["tenants"], nlohmann::json::array({"t-1"}));
  EXPECT_TRUE(body["enabled"].get<bool>());
  ASSERT_EQ(body["roles"].size(), 1u);
  EXPECT_EQ(body["roles"][0]["role_id"].get<std::string>(), "viewer");
  // A client no registered row has is refused.
  EXPECT_EQ(Get(Token("oidc-other")).status, 500);
}

}  // namespace
}  // namespace ctrlapiunit
