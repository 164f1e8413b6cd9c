#include "connector/internal/unit/ctrlapiunit/ctrlapiunit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "connector/internal/database/errors.h"
#include "connector/internal/database/registrations.h"
#include "connector/internal/events/events.h"
#include "connector/internal/logic/model.h"
#include "connector/internal/unit/ctrlapiunit/socket.h"
#include "connector/internal/unit/ctrlapiunit/stale_registrations.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/logcore/context.h"
#include "pkg/logging/logging.h"
#include "pkg/syncx/event.h"
#include "pkg/syncx/thread.h"
#include "testing/cloudfake/backup_account_server.h"
#include "testing/cloudfake/zvms.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/clusterfake/zarnvelt_hub.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/gzip.h"
#include "testing/httpfake/fake_server.h"
#include "testing/httpfake/raw_client.h"
#include "testing/log_capture.h"
#include "testing/pg/temp_database.h"
#include "testing/temp_dir.h"
#include "testing/unit_env.h"

namespace ctrlapiunit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBase = "/api/zarn-velt-connector/v1";

std::string ErrorBody(const std::string& code, const std::string& message) {
  nlohmann::ordered_json detail;
  detail["domain"] = "ZarnVeltConnector";
  detail["code"] = code;
  detail["message"] = message;
  nlohmann::ordered_json body;
  body["error"] = detail;
  return body.dump();
}

// A figure of this process's memory from /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1
// when it cannot be read.
long CtrlTestStatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

class CtrlAPIUnitTest : public tmtest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_ = std::make_shared<tmtest::UnitEnv>();
    socket_ = dir_.path() + "/run/ctl.sock";
    env_->cfg.connector_ctl.socket = socket_;
    env_->cfg.registration.client_timeout = 10s;
    env_->info.name = "tethermill";
    env_->info.version = "1.2.3";
    env_->info.build_number = "7";
    auto opts = db().Options();
    model_ = logic::NewModel(pool(), database::TxOptions{2, false},
                             {opts.client_secret_key, opts.oidc_client_secret_key});
    idp_.AddClient("zvc-1", "zvc-secret-1");
    cloud_.Intercept([this](server::Handler next) {
      return [this, next](server::Request& r) {
        server::Response res = next(r);
        if (r.method == "DELETE" && r.path.rfind("/api/zarn_velt/v1/registrations/", 0) == 0) {
          std::function<void(server::Request&)> hook;
          {
            std::lock_guard lock(hook_mu_);
            hook = after_withdrawal_;
          }
          if (hook) hook(r);
        }
        return res;
      };
    });
    changed_ = std::make_shared<eventbus::Subscription>(
        eventbus::Subscribe<events::EventRegistrationChanged>(
            *bus_, [this](const core::Context&, const events::EventRegistrationChanged&) {
              ++changes_;
              return fail_subscriber_ ? core::New("subscriber broke") : core::Error();
            }));
  }

  void TearDown() override {
    Stop();
    PgTest::TearDown();
  }

  // `env`: another process's environment (its own metrics registry); none: this test's.
  Domain NewDomain(std::shared_ptr<tmtest::UnitEnv> env = nullptr) {
    Domain d;
    d.env = env ? env : env_;
    d.hcb = httpcx::ClientBuilder(clock_);
    d.event_bus = bus_;
    d.model = model_;
    d.zv_hub = clusterfake::NewZarnVeltHub(cluster_);
    d.db = std::shared_ptr<database::Database>(&Database(), [](database::Database*) {});
    d.config_store =
        std::shared_ptr<database::ZarnVeltConfigStore>(d.db, &Database().ZarnVeltConfigStore());
    return d;
  }

  core::Context LogContext() {
    return logcore::WithLogger(core::Context::Background(), logs_.logger());
  }

  // The lines of the unit's job scheduler: each job's end is counted by its name, and every
  // line goes on to the standard entry (standard error, info and above) as in the daemon.
  core::Context SchedulerLogContext() {
    auto sink = [this](logging::Level level, std::string_view msg,
                       const std::vector<logging::Field>& fields) {
      if (msg == "job finished" || msg == "job failed" || msg == "job panicked") {
        for (const logging::Field& f : fields) {
          if (f.key != "job-name") continue;
          std::lock_guard lock(jobs_mu_);
          ++jobs_ended_[f.value];
        }
      }
      logging::Entry().Log(level, msg, fields);
    };
    return logging::ContextWithEntry(LogContext(),
                                     logging::Entry(std::move(sink), logging::Level::kDebug));
  }

  int JobsEnded(const std::string& name) {
    std::lock_guard lock(jobs_mu_);
    return jobs_ended_[name];
  }

  // Creates the unit; runs its job on a thread of its own. Returns once the unit serves and
  // its start's pass over cut deletions has ended: that pass reads the rows once, at a moment
  // of its own, and would finish the deletion of a row a test marks unregistered meanwhile.
  core::Error Start() {
    const int deletions_passes = JobsEnded("interrupted-deletions");
    auto created = NewFactory(NewDomain())(LogContext());
    if (!created.ok()) return created.error();
    closer_ = created->closer;
    auto [ctx, cancel] = core::WithCancel(SchedulerLogContext());
    cancel_ = cancel;
    // As in the daemon: cleanup work keeps a context for a grace after the stop.
    cleanupctx::Result cleanup = cleanupctx::New(ctx, cleanup_grace_);
    end_cleanup_ = cleanup.cancel;
    runner_ = std::thread([this, job = created->job, ctx = cleanup.ctx] { job_error_ = job(ctx); });
    if (!tmtest::Eventually([&] { return logs_.Find("ctrl-api server started").has_value(); },
                            10s)) {
      return core::New("the server did not start");
    }
    if (!tmtest::Eventually([&] { return JobsEnded("interrupted-deletions") > deletions_passes; },
                            10s)) {
      return core::New("the start's pass over interrupted deletions did not end");
    }
    return {};
  }

  void Stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    if (closer_) {
      EXPECT_OK((*closer_)());
    }
    closer_.reset();
    cancel_ = nullptr;
    if (end_cleanup_) end_cleanup_();
    end_cleanup_ = nullptr;
  }

  // Runs `hook` on every withdrawal that ZVMS has carried out, before its answer goes back.
  void AfterEachWithdrawal(std::function<void(server::Request&)> hook) {
    std::lock_guard lock(hook_mu_);
    after_withdrawal_ = std::move(hook);
  }

  // Sends a request and leaves its answer to be read.
  httpfake::RawClient Send(const std::string& method, const std::string& target) {
    auto c = httpfake::RawClient::ConnectUnix(socket_);
    EXPECT_OK(c);
    if (c.ok()) {
      EXPECT_TRUE(c->SendRequest(method, target));
    }
    return std::move(*c);
  }

  std::optional<logic::RegistrationStatus> StatusOf(const uuidx::UUID& id) {
    auto got = model_->Registrations()->Get(ctx(), id);
    if (!got.ok()) return std::nullopt;
    return got->status;
  }

  httpfake::RawResponse Call(const std::string& method, const std::string& target,
                             const std::string& body = {}, const std::string& headers = {}) {
    auto c = httpfake::RawClient::ConnectUnix(socket_);
    if (!c.ok()) {
      ADD_FAILURE() << c.error().text();
      return {};
    }
    c->SendRequest(method, target, body, headers);
    auto res = c->ReadResponse();
    if (!res.ok()) {
      ADD_FAILURE() << res.error().text();
      return {};
    }
    return *res;
  }

  // A registered row that ZVMS knows, with the credentials of the fake account server.
  logic::Registration Registered(const std::string& url, bool with_credentials = true) {
    logic::RegistrationParams params;
    params.datacenter_url = url;
    params.registration_name = "r-" + url;
    auto reg = model_->Registrations()->Create(ctx(), params);
    EXPECT_OK(reg);
    const std::string rmx = uuidx::UUID::NewV4().String();
    zvms_.AddRegistration(rmx);
    if (with_credentials) {
      EXPECT_OK(model_->Registrations()->UpdateRMXRegistration(
          ctx(), reg->uuid, *uuidx::UUID::Parse(rmx), "zvc-1", core::Secret("zvc-secret-1")));
    } else {
      EXPECT_FALSE(Database().WithTx(ctx(), [&](const core::Context& c, database::Executor& ex) {
        return ex
            .Exec(c, "UPDATE registrations SET rmx_registration_uuid = $1 WHERE uuid = $2",
                  {database::Param::Text(rmx), database::Param::Text(reg->uuid.String())})
            .error();
      }));
    }
    EXPECT_OK(model_->Registrations()->UpdateStatus(ctx(), reg->uuid,
                                                    logic::RegistrationStatus::kRegistered));
    auto got = model_->Registrations()->Get(ctx(), reg->uuid);
    EXPECT_OK(got);
    return *got;
  }

  // Writes a tenant row of the registration as the tenant operations do; `written` runs in its
  // transaction once the row is written, before the commit.
  core::Error WriteTenant(const logic::Registration& reg, const std::string& project,
                          const std::function<void()>& written = nullptr) {
    database::Tenant t;
    t.uuid = uuidx::UUID::NewV4();
    t.name = "tenant";
    t.registration_id = reg.id;
    t.kind = database::TenantKind::kCustomer;
    t.status = database::TenantStatus::kProvisioned;
    t.kpx_project_id = project;
    return Database().WithTx(ctx(), [&](const core::Context& c, database::Executor& ex) {
      core::Error err = Database().Tenants().Create(c, ex, t).error();
      if (!err && written) written();
      return err;
    });
  }

  void AddTenant(const logic::Registration& reg, const std::string& project) {
    EXPECT_OK(WriteTenant(reg, project));
  }

  // Turns `clock` on a lease term at a time, each turn one check of the watch, until the row is
  // failed; its lease ends on the database's clock.
  bool FailedAsTheWatchTurns(clocking::FakeClock& clock, const uuidx::UUID& id) {
    return tmtest::Eventually(
        [&] {
          clock.Advance(database::kRegistrationFlowLeaseTerm);
          auto got = model_->Registrations()->Get(ctx(), id);
          return got.ok() && got->status == logic::RegistrationStatus::kFailed;
        },
        20s);
  }

  // Whether a statement like `query` waits for a row lock of another transaction.
  bool WaitsForALock(const std::string& query) {
    auto waiting = db().QueryValue(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock' AND query LIKE '" +
        query + "'");
    return waiting.ok() && *waiting == "1";
  }

  tmtest::TempDir dir_;
  std::string socket_;
  std::shared_ptr<tmtest::UnitEnv> env_;
  std::shared_ptr<logic::Model> model_;
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::New();
  std::shared_ptr<eventbus::Subscription> changed_;
  std::atomic<int> changes_ = 0;
  std::atomic<bool> fail_subscriber_ = false;
  tmtest::LogCapture logs_;
  // The cluster whose identity service validates the callers' tokens.
  clusterfake::HubEnv cluster_;
  httpfake::Server cloud_;
  cloudfake::Zvms zvms_{cloud_};
  cloudfake::BackupAccountServer idp_{cloud_};

  // The unit's clock (its clients' and its watch's): the real one unless a test sets another.
  clocking::FakeClock fake_clock_;
  clocking::Clock* clock_ = clocking::Real();
  std::optional<iox::CloseFunc> closer_;
  core::CancelFunc cancel_;
  clocking::Duration cleanup_grace_ = 10s;
  core::CancelFunc end_cleanup_;
  std::mutex hook_mu_;
  std::function<void(server::Request&)> after_withdrawal_;
  std::mutex jobs_mu_;
  std::map<std::string, int> jobs_ended_;  // by job name
  std::thread runner_;
  core::Error job_error_;
};

// Every route answers through the same frame: its status and error body, the request id.
TEST_F(CtrlAPIUnitTest, RoutesAnswerWithTheirBodies) {
  ASSERT_OK(Start());
  auto reg = Registered(cloud_.Url());
  const std::string id = reg.uuid.String();
  std::string hex = id;
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  const std::string unknown = uuidx::UUID::NewV4().String();
  const std::vector<std::string> issued = cluster_.cluster.keystone().Issued();
  ASSERT_FALSE(issued.empty());
  const std::string admin = issued.back();
  struct Case {
    std::string method, target, body, headers;
    int status;
    std::string answer;  // empty: not compared
  };
  const std::vector<Case> cases = {
      {"GET", kBase + "/registrations?status=pending", "", "", 200, "[]"},
      {"GET", kBase + "/registrations?status=REGISTERED", "", "", 400,
       ErrorBody("InvalidRequestParameters",
                 "invalid registration status: invalid registration status")},
      {"GET", kBase + "/registrations?status=active", "", "", 400, ""},
      {"GET", kBase + "/registrations?status=%zz", "", "", 400,
       ErrorBody("InvalidRequestParameters",
                 "invalid query parameters: invalid URL escape \"%zz\"")},
      {"GET", kBase + "/registrations/not-a-uuid", "", "", 400,
       ErrorBody("InvalidRequestParameters", "invalid registration ID: invalid UUID length: 10")},
      {"GET", kBase + "/registrations/" + unknown, "", "", 404,
       ErrorBody("RegistrationNotFound", "registration not found: registration not found")},
      {"GET", kBase + "/registrations/" + hex, "", "", 200, ""},
      {"GET", kBase + "/registrations/%7B" + id + "%7D", "", "", 200, ""},
      {"DELETE", kBase + "/registrations/" + unknown, "", "", 404, ""},
      {"PATCH", kBase + "/registrations/not-a-uuid", "{", "", 400, ""},
      {"PATCH", kBase + "/registrations/not-a-uuid", "{}", "", 400,
       ErrorBody("InvalidRequestParameters", "invalid registration ID: invalid UUID length: 10")},
      // An unknown registration is not found, whatever the body's URL.
      {"PATCH", kBase + "/registrations/" + unknown, R"({"self_service_panel_url":"ftp://x"})", "",
       404, ErrorBody("RegistrationNotFound", "registration not found: registration not found")},
      {"PATCH", kBase + "/registrations/" + unknown,
       R"({"self_service_panel_url":"https://ssp.example"})", "", 404, ""},
      {"PATCH", kBase + "/registrations/" + id, "{}", "", 500,
       ErrorBody("UpdateRegistrationError",
                 "failed to update registration: self-service panel url cannot be empty")},
      {"POST", kBase + "/registrations", "", "", 400,
       ErrorBody("InvalidRequestParameters",
                 "failed to parse request body: unexpected end of JSON input")},
      {"POST", kBase + "/registrations", R"({"datacenter_url":"ftp://x"})", "", 400,
       ErrorBody("InvalidRequestParameters",
                 "invalid registration request parameters: datacenter url must have http or "
                 "https scheme")},
      {"POST", kBase + "/registrations", R"({"datacenter_url":"https://dc.example:0"})", "", 400,
       ErrorBody("InvalidRequestParameters",
                 "invalid registration request parameters: datacenter url has an invalid port: "
                 "port 0 is not within 1 to 65535")},
      {"POST", kBase + "/registrations", R"({"datacenter_url":"https://dc.example:65536"})", "",
       400, ""},
      {"POST", kBase + "/registrations", R"({"datacenter_url":"https://dc.example"})", "", 500,
       ErrorBody("CreateRegistrationError",
                 "failed to create registration: failed to ensure zarn velt domain with "
                 "projects: failed to ensure zarn velt domain: registration.domain_name is "
                 "required to find the zarn velt domain")},
      {"GET", kBase + "/user_info", "", "X-Korvane-Token: k\r\n", 401,
       ErrorBody("InvalidRequestParameters", "invalid KPX token: missing x-auth-token header")},
      {"GET", kBase + "/user_info", "", "x-auth-token: a\r\n", 401,
       ErrorBody("InvalidRequestParameters",
                 "invalid Korvane token: missing X-Korvane-Token header")},
      // The cluster's identity service does not know the token; its refusal, which names the
      // token, is not repeated.
      {"GET", kBase + "/user_info", "", "X-AUTH-TOKEN: a\r\nx-korvane-token: k\r\n", 500,
       ErrorBody("UserInfoError",
                 "failed to get user info: keystone token validation failed: keystone token "
                 "validation failed: identity service refused the token with status 404")},
      // A token of the cluster's admin passes; nothing is registered, so no cloud token is taken.
      {"GET", kBase + "/user_info", "", "x-auth-token: " + admin + "\r\nx-korvane-token: k\r\n",
       500,
       ErrorBody("UserInfoError",
                 "failed to get user info: token validation failed: token validation failed: "
                 "invalid token: no audience is accepted: the parser was made without accepted "
                 "audiences")},
      {"POST", kBase + "/configuration", "{}", "", 204, ""},
      {"POST", kBase + "/configuration", "", "", 400,
       ErrorBody("InvalidRequestParameters",
                 "failed to parse request body: unexpected end of JSON input")},
      // Only a storage policy of the panel is stored.
      {"POST", kBase + "/configuration", R"({"storage_policy_id":"nope"})", "", 500,
       ErrorBody("UpdateConfigurationError",
                 "failed to update configuration: failed to update storage policy: "
                 "domain=ZarnVeltConnector code=StoragePolicyNotFound: storage policy with id "
                 "nope not found")},
      {"POST", kBase + "/admin/reconcile-global-idp", "", "", 409,
       ErrorBody("ZarnVeltDomainNotProvisioned",
                 "zarn velt domain has not been provisioned yet; register a cluster first: zarn "
                 "velt domain has not been provisioned yet")},
      {"POST", kBase + "/va/redeploy", R"({"registration_id":"x","tenant_uuid":"t"})", "", 400,
       ErrorBody("InvalidRequestParameters", "invalid registration_id: invalid UUID length: 1")},
      {"POST", kBase + "/va/redeploy", R"({"registration_id":")" + id + R"(","tenant_uuid":""})",
       "", 400,
       ErrorBody("InvalidRequestParameters",
                 "tenant_uuid is required: tenant_uuid must not be empty")},
      {"POST", kBase + "/va/redeploy",
       R"({"registration_id":")" + unknown + R"(","tenant_uuid":"t"})", "", 404, ""},
      {"POST", kBase + "/va/redeploy", R"({"registration_id":")" + id + R"(","tenant_uuid":"t"})",
       "", 202, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    logs_.Clear();
    auto res = Call(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(res.body, c.answer);
    }
    EXPECT_EQ(res.headers.Get("X-Request-ID").size(), 16u);
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");

    // A failure on the daemon's side leaves one error record, with the route's summary, the
    // route, the request and the cause; no other answer leaves one.
    std::vector<logcore::Record> route_errors;
    for (const auto& rec : logs_.Records()) {
      if (rec.level == logcore::Level::kError && tmtest::LogCapture::FieldJSON(rec, "route")) {
        route_errors.push_back(rec);
      }
    }
    if (c.status < 500) {
      EXPECT_TRUE(route_errors.empty()) << route_errors[0].message;
      continue;
    }
    ASSERT_EQ(route_errors.size(), 1u);
    const logcore::Record& rec = route_errors[0];
    EXPECT_THAT(*tmtest::LogCapture::FieldJSON(rec, "route"), HasSubstr(c.method + " " + kBase));
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(rec, "request"),
              "\"" + res.headers.Get("X-Request-ID") + "\"");
    const std::string message = json::parse(res.body)["error"]["message"];
    EXPECT_EQ(message.rfind(rec.message + ": ", 0), 0u) << rec.message;
    auto cause = tmtest::LogCapture::FieldJSON(rec, "error");
    ASSERT_TRUE(cause);
    EXPECT_THAT(message, HasSubstr(json::parse(*cause).get<std::string>()));
  }

  auto one = json::parse(Call("GET", kBase + "/registrations/" + id).body);
  EXPECT_EQ(one["id"], id);
  EXPECT_EQ(one["status"], "registered");
  EXPECT_EQ(one["type"], "primary");
  EXPECT_EQ(one["health"], reg.health.str());
  EXPECT_TRUE(one.contains("registration_date"));
  EXPECT_FALSE(one.contains("tenant_id"));

  // Unknown paths and methods: the router's answers, without the middlewares.
  auto missing = Call("GET", kBase + "/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.headers.Has("X-Request-ID"));
  EXPECT_EQ(Call("PUT", kBase + "/registrations").status, 405);
}

TEST_F(CtrlAPIUnitTest, ListsRegistrationsAndLogsTheCaller) {
  ASSERT_OK(Start());
  EXPECT_EQ(Call("GET", kBase + "/registrations").body, "[]");
  auto a = Registered(cloud_.Url());
  auto b = Registered("https://other.example");
  ASSERT_OK(model_->Registrations()->UpdateStatus(ctx(), b.uuid,
                                                  logic::RegistrationStatus::kRegisteredNoSSO));
  auto all = json::parse(Call("GET", kBase + "/registrations").body);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], b.uuid.String()) << "newest first";
  auto no_sso = json::parse(Call("GET", kBase + "/registrations?status=registered_no_sso").body);
  ASSERT_EQ(no_sso.size(), 1u);
  EXPECT_EQ(no_sso[0]["id"], b.uuid.String());

  logs_.Clear();
  Call("GET", kBase + "/registrations", "", "X-Request-ID: abc\r\n");
  auto accepted = logs_.Find("request accepted");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*accepted, "peer"),
            "\"uid=" + std::to_string(::getuid()) + ",pid=" + std::to_string(::getpid()) + "\"");
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*accepted, "request"), "\"abc\"");
  EXPECT_TRUE(logs_.Find("response started"));
  EXPECT_TRUE(logs_.Find("response finished"));

  // The requests are counted under the route's template; the controllers' clients have their
  // own metrics.
  std::string families;
  for (const auto& f : env_->registrar.Gatherer()->Collect()) {
    for (const auto& m : f.metric) {
      for (const auto& l : m.label) families += f.name + " " + l.name + "=" + l.value + "\n";
    }
  }
  EXPECT_THAT(families, HasSubstr("http_requests_total module=ctrl-api"));
  EXPECT_THAT(families, HasSubstr("endpoint=/api/zarn-velt-connector/v1/registrations\n"));
  EXPECT_THAT(families, HasSubstr("http_server_open_connections module=ctrl-api"));
}

// A client that shuts down its sending side after its request (it has sent all and still
// reads) is answered. Clients that close right after sending have gone: what their requests
// then fail with is their doing, neither an error record nor a server error in the metrics,
// however many leave.
TEST_F(CtrlAPIUnitTest, ClientsThatHalfCloseAreAnsweredAndThoseThatLeaveAreNoServerErrors) {
  ASSERT_OK(Start());
  auto reg = Registered(cloud_.Url());
  const std::string target = kBase + "/registrations/" + reg.uuid.String();
  for (int i = 0; i < 20; ++i) {
    auto c = httpfake::RawClient::ConnectUnix(socket_);
    ASSERT_OK(c);
    ASSERT_TRUE(c->SendRequest("GET", target));
    c->ShutdownWrite();
    auto res = c->ReadResponse();
    ASSERT_OK(res);
    EXPECT_EQ(res->status, 200) << res->body;
  }

  logs_.Clear();
  auto finished = [&] {
    int n = 0;
    for (const auto& m : logs_.Messages()) n += m == "response finished";
    return n;
  };
  // In waves below the connection cap, so that every request is read and handled.
  constexpr int kWaves = 10;
  constexpr int kWave = 20;
  for (int wave = 1; wave <= kWaves; ++wave) {
    for (int i = 0; i < kWave; ++i) {
      auto c = httpfake::RawClient::ConnectUnix(socket_);
      ASSERT_OK(c);
      ASSERT_TRUE(c->SendRequest("GET", target));
    }  // each closes as it goes
    ASSERT_TRUE(tmtest::Eventually([&] { return finished() == wave * kWave; }, 20s))
        << finished() << " of " << wave * kWave;
  }
  int errors = 0;
  for (const auto& r : logs_.Records()) {
    if (r.level == logcore::Level::kError) {
      ++errors;
      ADD_FAILURE() << "error record: " << r.message;
      if (errors > 3) break;
    }
  }
  EXPECT_EQ(errors, 0);
  for (const auto& f : env_->registrar.Gatherer()->Collect()) {
    if (f.name != "http_requests_total") continue;
    for (const auto& m : f.metric) {
      for (const auto& l : m.label) {
        if (l.name == "status") EXPECT_NE(l.value.substr(0, 1), "5") << "counted as failed";
      }
    }
  }
}

// The listing shows no secret and so neither decrypts nor needs them: a stored secret the
// daemon's key cannot decrypt, which fails the readers that use the secrets, leaves the listing
// as it was.
TEST_F(CtrlAPIUnitTest, TheListingNeitherNeedsNorShowsTheSecrets) {
  ASSERT_OK(Start());
  auto a = Registered(cloud_.Url());
  ASSERT_OK(model_->Registrations()->UpdateOIDCClientCredentials(ctx(), a.uuid, "oidc-1",
                                                                 core::Secret("oidc-secret-1")));
  auto b = Registered("https://other.example");
  auto listed = Call("GET", kBase + "/registrations");
  ASSERT_EQ(listed.status, 200);
  // Its items are the registrations as the route that reads one (and decrypts) shows them.
  EXPECT_EQ(listed.body, "[" + Call("GET", kBase + "/registrations/" + b.uuid.String()).body + "," +
                             Call("GET", kBase + "/registrations/" + a.uuid.String()).body + "]");
  for (const char* secret : {"zvc-secret-1", "oidc-secret-1", "enc:v1:"}) {
    EXPECT_THAT(listed.body, Not(HasSubstr(secret)));
  }

  EXPECT_FALSE(Database().WithTx(ctx(), [&](const core::Context& c, database::Executor& ex) {
    return ex
        .Exec(c, "UPDATE registrations SET client_secret = 'enc:v1:c2hvcnQ' WHERE uuid = $1",
              {database::Param::Text(a.uuid.String())})
        .error();
  }));
  EXPECT_THAT(model_->Registrations()->List(ctx()),
              tmtest::ErrorTextIs(HasSubstr("failed to decrypt client secret")));
  auto again = Call("GET", kBase + "/registrations");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, listed.body);
  auto registered = Call("GET", kBase + "/registrations?status=registered");
  EXPECT_EQ(registered.status, 200);
  EXPECT_EQ(registered.body, listed.body);
}

TEST_F(CtrlAPIUnitTest, BoundsTheRequestBody) {
  ASSERT_OK(Start());
  auto big = Call("POST", kBase + "/registrations", std::string(65 * 1024, ' '));
  EXPECT_EQ(big.status, 413);
  // A small gzip body that inflates far past the cap is refused once the cap is reached, and
  // the process never holds what it would inflate to: its peak resident set, counted afresh
  // from before the request, stays far below the 64 MiB.
  const std::string compressed = tmtest::Gzip(std::string(64 << 20, ' '));
  const long before = CtrlTestStatusKiB("VmRSS:");
  ASSERT_GT(before, 0);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.close();
    ASSERT_TRUE(reset) << "the peak cannot be reset";
  }
  auto bomb = Call("POST", kBase + "/registrations", compressed, "Content-Encoding: gzip\r\n");
  EXPECT_LT(CtrlTestStatusKiB("VmHWM:") - before, 16 * 1024);
  EXPECT_EQ(bomb.status, 413);
  EXPECT_EQ(bomb.body, ErrorBody("InvalidRequestParameters",
                                 "failed to parse request body: request body too large"));
  EXPECT_EQ(Call("GET", kBase + "/registrations").status, 200) << "the server goes on";
}

// A panel URL that carries a user or password is refused before anything is done with it: the
// update answers as for its other URL rules, the row keeps its URL, and neither the answer nor
// the log repeats the password.
TEST_F(CtrlAPIUnitTest, AnUpdateRefusesAPanelURLWithUserInformation) {
  ASSERT_OK(Start());
  auto reg = Registered(cloud_.Url());
  const std::string kPassword = "s3cret-Pw";
  logs_.Clear();
  auto res = Call("PATCH", kBase + "/registrations/" + reg.uuid.String(),
                  R"({"self_service_panel_url":"https://admin:)" + kPassword + R"(@ssp.example"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, ErrorBody("UpdateRegistrationError",
                                "failed to update registration: self-service panel url must not "
                                "contain user information"));
  EXPECT_EQ(Value("SELECT COALESCE(self_service_panel_url, '<null>') FROM registrations"),
            "<null>");
  EXPECT_TRUE(logs_.Find("starting registration update").has_value());
  EXPECT_EQ(logs_.Text().find(kPassword), std::string::npos) << logs_.Text();
}

// A process at its thread limit refuses one of the unit's threads (most often the
// partner-access worker's): the unit ends with that refusal instead of throwing out of its
// thread, and its closers still run.
TEST_F(CtrlAPIUnitTest, AWorkerRefusedAThreadEndsTheUnitWithTheRefusal) {
  auto created = NewFactory(NewDomain())(LogContext());
  ASSERT_OK(created);
  auto [ctx, cancel] = core::WithCancel(LogContext());
  std::atomic<bool> ended = false;
  core::Error err;
  std::thread unit;
  {
    // Room for two more threads: the unit's jobs and the worker ask for three, so one of them
    // is refused (most often the worker's; a shared timer started on the way may take one).
    syncx::ThreadLimit limit(syncx::RunningThreads() + 2);
    unit = std::thread([&, job = created->job, ctx = ctx] {
      err = job(ctx);
      ended = true;
    });
    EXPECT_TRUE(tmtest::Eventually([&] { return ended.load(); }, 30s));
  }
  cancel();
  unit.join();
  // Whichever start was refused, the unit ends with the refusal instead of an exception, and
  // its closers still run. The worker's own refusal is shown by the worker's tests.
  EXPECT_THAT(err, tmtest::ErrorIs(syncx::kThreadUnavailable));
  if (err.text().find("partner access worker") != std::string::npos) {
    EXPECT_TRUE(logs_.Find("failed to start partner access worker").has_value());
  }
  EXPECT_OK(created->closer());
}

TEST_F(CtrlAPIUnitTest, ReconcileAllSkipsEveryStepWithoutTheDomain) {
  ASSERT_OK(Start());
  auto res = Call("POST", kBase + "/admin/reconcile-all");
  ASSERT_EQ(res.status, 200) << res.body;
  auto steps = json::parse(res.body)["steps"];
  ASSERT_EQ(steps.size(), 9u);
  for (const auto& s : steps) {
    EXPECT_EQ(s["status"], "skipped") << s;
    EXPECT_EQ(s["reason"], "zarn velt domain has not been provisioned yet");
  }
  EXPECT_TRUE(
      tmtest::Eventually([&] { return logs_.Find("Boot reconcile finished").has_value(); }, 10s));
  auto finished = logs_.Find("Boot reconcile finished");
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*finished, "skipped"), "9");
  EXPECT_EQ(Value("SELECT count(*) FROM reconcile_history"), "0");
  // The start record counts reconcilers, not registrations (there is none): "registered" under
  // its established name and "reconcilers" beside it, which cannot be read otherwise.
  auto started = logs_.Find("Boot reconcile started");
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*started, "reconcilers"), "9");
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*started, "registered"), "9");
}

// A role of the connector's domain left by an older connector, repaired over the socket: its
// direct and its inherited assignment move to the global role of that name with their
// inheritance and the role goes; a role that holds an assignment the pass cannot move stays
// and the step's result names it; a second run changes nothing on the identity service.
TEST_F(CtrlAPIUnitTest, ReconcileAllMovesAStaleDomainRoleToTheGlobalOne) {
  using Assignment = clusterfake::KeystoneResources::Assignment;
  database::ZarnVeltConfiguration cfg;
  cfg.domain_id = cluster_.domain_id;
  cfg.domain_name = "zv";
  cfg.va_project_id = "p-va";
  cfg.va_project_name = "va";
  ASSERT_OK(Database().ZarnVeltConfigStore().UpsertConfiguration(ctx(), *pool(), cfg));
  ASSERT_OK(Start());
  // The boot run ends before the stale roles appear: the route is what repairs them.
  ASSERT_TRUE(
      tmtest::Eventually([&] { return logs_.Find("Boot reconcile finished").has_value(); }, 60s));
  auto& identity = cluster_.cluster.identity();
  const std::string d = cluster_.domain_id;
  const std::string stale = identity.Add("roles", {{"name", "project_reader"}, {"domain_id", d}});
  const std::string kept = identity.Add("roles", {{"name", "guest_exec"}, {"domain_id", d}});
  const std::string g = identity.Add("groups", {{"name", "grp-a-ro"}, {"domain_id", d}});
  const std::string p = identity.Add("projects", {{"id", "p-a"}, {"name", "a"}, {"domain_id", d}});
  identity.Assign({"projects", p, "groups", g, stale, false});
  identity.Assign({"domains", d, "groups", g, stale, true});
  identity.Assign({"system", "", "users", "u-admin", kept, false});

  auto cleanup_step = [&](const json& body) {
    for (const json& step : body["steps"]) {
      if (step["name"] == "domain-scoped-role-cleanup") return step;
    }
    return json();
  };
  auto res = Call("POST", kBase + "/admin/reconcile-all");
  ASSERT_EQ(res.status, 200) << res.body;
  const json step = cleanup_step(json::parse(res.body));
  ASSERT_FALSE(step.is_null()) << res.body;
  EXPECT_EQ(step["status"].get<std::string>(), "ok") << step;
  EXPECT_EQ(step["result"]["migrated_assignments"].get<int>(), 2) << step;
  EXPECT_EQ(step["result"]["deleted_roles"], json::array({"project_reader (" + stale + ")"}));
  ASSERT_EQ(step["result"]["failures"].size(), 1u) << step;
  EXPECT_THAT(step["result"]["failures"][0].get<std::string>(),
              HasSubstr("guest_exec (" + kept + ")"));

  const std::string global = cluster_.RoleID("project_reader");
  std::vector<Assignment> on_global;
  for (const auto& a : identity.Assignments()) {
    if (a.role_id == global) on_global.push_back(a);
    EXPECT_NE(a.role_id, stale) << "an assignment is left on the deleted role";
  }
  EXPECT_THAT(on_global,
              ::testing::UnorderedElementsAre(Assignment{"projects", p, "groups", g, global, false},
                                              Assignment{"domains", d, "groups", g, global, true}));
  EXPECT_FALSE(identity.Get("roles", stale).has_value());
  EXPECT_TRUE(identity.Get("roles", kept).has_value());

  // Healed: the next run only reads.
  const size_t before = cluster_.cluster.OpenStackRequests().size();
  auto again = Call("POST", kBase + "/admin/reconcile-all");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(cleanup_step(json::parse(again.body))["result"]["migrated_assignments"].get<int>(), 0);
  const auto requests = cluster_.cluster.OpenStackRequests();
  for (size_t i = before; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (r.path == "/v3/auth/tokens") continue;
    EXPECT_TRUE(r.method == "GET" || r.method == "HEAD") << r.method << " " << r.path;
  }
}

// The socket is owner-only from the start and removed by the closer; what the start finds at
// the path decides whether it may replace it.
TEST_F(CtrlAPIUnitTest, TheSocketIsOwnerOnlyAndRemovedAtTheEnd) {
  ASSERT_OK(Start());
  struct stat st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path() + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second unit on the same path finds the first serving, and leaves the first one's code
  // flows alone.
  logic::RegistrationParams params;
  params.datacenter_url = "https://a.example";
  auto pending = model_->Registrations()->Create(ctx(), params);
  ASSERT_OK(pending);
  auto other = std::make_shared<tmtest::UnitEnv>();
  other->cfg = env_->cfg;
  other->info = env_->info;
  auto second = NewFactory(NewDomain(other))(LogContext());
  EXPECT_THAT(second, tmtest::ErrorIs(kSocketInUse));
  EXPECT_EQ(Call("GET", kBase + "/registrations").status, 200) << "the first goes on";
  auto still = model_->Registrations()->Get(ctx(), pending->uuid);
  ASSERT_OK(still);
  EXPECT_EQ(still->status, logic::RegistrationStatus::kPending);

  Stop();
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(CtrlAPIUnitTest, TheStartReplacesOnlyADeadSocket) {
  std::filesystem::create_directories(dir_.path() + "/run");
  ::chmod((dir_.path() + "/run").c_str(), 0700);
  // A regular file: refused and left as it is.
  std::ofstream(socket_) << "keep me";
  EXPECT_THAT(NewFactory(NewDomain())(LogContext()),
              tmtest::ErrorHasText("exists and is not a socket; refusing to replace it"));
  std::ifstream in(socket_);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep me");
  std::filesystem::remove(socket_);

  // A dead socket (its process is gone): replaced.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_OK(Start());
  EXPECT_EQ(Call("GET", kBase + "/registrations").status, 200);
}

TEST_F(CtrlAPIUnitTest, RefusesADirectoryOthersCanWrite) {
  const std::string open_dir = dir_.path() + "/run";
  std::filesystem::create_directories(open_dir);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  EXPECT_THAT(NewFactory(NewDomain())(LogContext()),
              tmtest::ErrorHasText("unsafe directory for socket"));
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

// A path that names a directory instead of the socket file in it is refused before anything
// is made at it.
TEST_F(CtrlAPIUnitTest, RefusesASocketPathThatNamesADirectory) {
  for (const std::string& path :
       {dir_.path() + "/run/", dir_.path() + "/run/.", dir_.path() + "/run/ctl.sock/"}) {
    SCOPED_TRACE(path);
    env_->cfg.connector_ctl.socket = path;
    EXPECT_THAT(NewFactory(NewDomain())(LogContext()),
                tmtest::ErrorHasText("invalid socket path \"" + path +
                                     "\": it names a directory, not the socket file in it"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/run"));
  }
}

// A registration that ZVMS knows is withdrawn there, its row removed and registration-changed
// published.
TEST_F(CtrlAPIUnitTest, DeletesARegistrationEverywhere) {
  ASSERT_OK(Start());
  auto reg = Registered(cloud_.Url());
  ASSERT_EQ(zvms_.RegistrationIDs().size(), 1u);
  auto res = Call("DELETE", kBase + "/registrations/" + reg.uuid.String());
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "");
  EXPECT_TRUE(zvms_.RegistrationIDs().empty()) << "withdrawn from ZVMS";
  EXPECT_THAT(model_->Registrations()->Get(ctx(), reg.uuid),
              tmtest::ErrorIs(logic::kRegistrationNotFound));
  EXPECT_EQ(changes_, 2) << "once unregistered, once gone";
  EXPECT_TRUE(logs_.Find("registration deleted"));
}

// Tenants still on the cluster hold the registration unless the delete is forced; a forced
// delete names each of them.
TEST_F(CtrlAPIUnitTest, TenantsOnTheClusterHoldTheRegistration) {
  ASSERT_OK(Start());
  auto reg = Registered(cloud_.Url());
  AddTenant(reg, "project-1");
  AddTenant(reg, "project-2");
  for (const std::string force : {"", "?force=yes", "?force=0"}) {
    auto res = Call("DELETE", kBase + "/registrations/" + reg.uuid.String() + force);
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_THAT(res.body, HasSubstr("DeleteRegistrationError"));
    EXPECT_THAT(res.body, HasSubstr("2 tenant(s) on the cluster"));
  }
  EXPECT_OK(model_->Registrations()->Get(ctx(), reg.uuid));
  EXPECT_EQ(zvms_.RegistrationIDs().size(), 1u) << "ZVMS not told";
  EXPECT_EQ(changes_, 0);

  auto res = Call("DELETE", kBase + "/registrations/" + reg.uuid.String() + "?force=TRUE");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_THAT(model_->Registrations()->Get(ctx(), reg.uuid),
              tmtest::ErrorIs(logic::kRegistrationNotFound));
  std::string left;
  for (const auto& r : logs_.Records()) {
    if (r.message == "force deleting registration leaves tenant on the cluster") {
      left += *tmtest::LogCapture::FieldJSON(r, "project_id");
    }
  }
  EXPECT_EQ(left, "\"project-2\"\"project-1\"");
}

// The deletion locks the registration's row and its tenants' rows while it looks at the tenants
// and marks the row unregistered. A tenant being written when the deletion starts is waited for
// and refuses it before ZVMS is told; a tenant written during the withdrawal is refused at once
// (nothing is held then), so no tenant is left for a registration ZVMS no longer has.
TEST_F(CtrlAPIUnitTest, ATenantWrittenDuringTheWithdrawalHoldsTheRegistration) {
  ASSERT_OK(Start());
  auto reg = Registered(cloud_.Url());
  const std::string path = kBase + "/registrations/" + reg.uuid.String();
  {
    syncx::Event written;
    syncx::Event commit;
    std::thread writer([&] {
      EXPECT_OK(WriteTenant(reg, "project-early", [&] {
        written.Set();
        EXPECT_OK(commit.Wait(ctx()));
      }));
    });
    ASSERT_OK(written.Wait(ctx()));
    httpfake::RawResponse res;
    std::thread deleter([&] { res = Call("DELETE", path); });
    // The deletion waits for the tenant's transaction before it checks anything.
    EXPECT_TRUE(
        tmtest::Eventually([&] { return WaitsForALock("%FROM registrations%FOR UPDATE%"); }, 10s));
    commit.Set();
    writer.join();
    deleter.join();
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_THAT(res.body, HasSubstr("still has 1 tenant(s) on the cluster"));
    EXPECT_EQ(StatusOf(reg.uuid), logic::RegistrationStatus::kRegistered);
    EXPECT_EQ(zvms_.RegistrationIDs().size(), 1u) << "ZVMS still holds the refused registration";
    EXPECT_EQ(changes_, 0);
    ASSERT_OK(db().Exec("DELETE FROM tenants"));  // deprovisioned
  }

  core::Error late = core::New("not written");
  std::atomic<bool> late_done = false;
  std::optional<logic::RegistrationStatus> during;
  bool refused_at_once = false;
  std::thread writer;
  AfterEachWithdrawal([&](server::Request&) {
    during = StatusOf(reg.uuid);
    writer = std::thread([&] {
      late = WriteTenant(reg, "project-late");
      late_done = true;
    });
    // A writer that waits (for a deletion holding the registration's row) gets on once the
    // answer has gone back.
    refused_at_once = tmtest::Eventually([&] { return late_done.load(); }, 2s);
  });
  auto res = Call("DELETE", path);
  if (writer.joinable()) writer.join();
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(during, logic::RegistrationStatus::kUnregistered) << "the row says what is under way";
  EXPECT_TRUE(refused_at_once) << "a tenant write waited for the withdrawal";
  EXPECT_TRUE(zvms_.RegistrationIDs().empty()) << "withdrawn from ZVMS";
  EXPECT_EQ(StatusOf(reg.uuid), std::nullopt);
  EXPECT_TRUE(database::HasSQLState(late, "23503")) << late.text();
  EXPECT_EQ(Value("SELECT count(*) FROM tenants"), "0") << "no tenant of a withdrawn registration";
  EXPECT_EQ(changes_, 2);
}

TEST_F(CtrlAPIUnitTest, DeleteRefusals) {
  ASSERT_OK(Start());
  // The primary while a secondary exists: refused before ZVMS hears of it.
  auto primary = Registered(cloud_.Url());
  auto secondary = Registered("http://127.0.0.1:9/");
  auto res = Call("DELETE", kBase + "/registrations/" + primary.uuid.String() + "?force=1");
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, HasSubstr("can't delete registration since it primary and have secondary "
                                  "registrations"));
  EXPECT_EQ(zvms_.RegistrationIDs().size(), 2u);

  // A registration ZVMS cannot be reached for keeps its row, unless forced.
  res = Call("DELETE", kBase + "/registrations/" + secondary.uuid.String());
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_OK(model_->Registrations()->Get(ctx(), secondary.uuid));
  res = Call("DELETE", kBase + "/registrations/" + secondary.uuid.String() + "?force=true");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(
      logs_.Find("failed to unregister cluster on RMX, force deleting registration from local DB"));

  // No credentials: it cannot be withdrawn, so it stays unless forced.
  auto bare = Registered("https://bare.example", /*with_credentials=*/false);
  res = Call("DELETE", kBase + "/registrations/" + bare.uuid.String());
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, HasSubstr("has no client id"));
  EXPECT_OK(model_->Registrations()->Get(ctx(), bare.uuid));
  EXPECT_EQ(Call("DELETE", kBase + "/registrations/" + bare.uuid.String() + "?force=t").status,
            200);
}

// Whatever cuts a deletion once ZVMS has withdrawn the registration, the row never says
// registered again. A cut that only ends the DELETE's caller (the client leaving, a stop within
// the cleanup grace) does not cut the withdrawal: the same DELETE finishes it. Any other (an
// answer after the client's time-out, the database gone after the withdrawal, a stop past the
// grace) leaves the row unregistered, and a later DELETE or the next start finishes it. ZVMS
// ends without the registration every time.
TEST_F(CtrlAPIUnitTest, ACutDeletionIsFinishedNeverLeftSplit) {
  ASSERT_OK(Start());
  std::atomic<bool> held = false, release = false, cut = false;
  std::atomic<int> holding = 0;
  AfterEachWithdrawal([&](server::Request& r) {
    ++holding;
    held = true;
    tmtest::Eventually([&] { return release.load() || r.ctx.Err(); }, 30s);
    if (!release) cut = true;
    --holding;
  });
  // The fake sees the withdrawal's caller go a little after the caller has gone.
  auto was_cut = [&] { return tmtest::Eventually([&] { return cut.load(); }, 10s); };
  auto gone = [&](const uuidx::UUID& id) {
    return tmtest::Eventually([&] { return !StatusOf(id).has_value(); }, 10s);
  };
  // What this test waits for a cut that should not come.
  const auto kNoCut = 500ms;
  struct Case {
    std::string name;
    // Runs the DELETE of `path` and cuts it; the row is gone afterwards, or unregistered for
    // `finish` to end.
    std::function<void(const std::string& path)> cut;
    std::function<void(const std::string& path)> finish;
  };
  auto later_delete = [&](const std::string& path) {
    release = true;
    EXPECT_EQ(Call("DELETE", path).status, 200);
  };
  const std::vector<Case> cases = {
      {"the client leaves",
       [&](const std::string& path) {
         {
           httpfake::RawClient c = Send("DELETE", path);
           ASSERT_TRUE(tmtest::Eventually([&] { return held.load(); }, 10s));
         }
         EXPECT_FALSE(tmtest::Eventually([&] { return cut.load(); }, kNoCut));
         release = true;
       },
       nullptr},
      {"the answer comes after the client's time-out",
       [&](const std::string& path) {
         env_->cfg.registration.client_timeout = 300ms;
         auto res = Call("DELETE", path);
         env_->cfg.registration.client_timeout = 10s;
         EXPECT_EQ(res.status, 500) << res.body;
         EXPECT_TRUE(was_cut());
       },
       later_delete},
      {"the database goes after the withdrawal",
       [&](const std::string& path) {
         httpfake::RawClient c = Send("DELETE", path);
         ASSERT_TRUE(tmtest::Eventually([&] { return held.load(); }, 10s));
         ASSERT_OK(db().Exec("ALTER TABLE registrations RENAME TO registrations_away"));
         release = true;
         auto res = c.ReadResponse(10s);
         ASSERT_OK(db().Exec("ALTER TABLE registrations_away RENAME TO registrations"));
         ASSERT_OK(res);
         EXPECT_EQ(res->status, 500) << res->body;
       },
       later_delete},
      {"a stop within the cleanup grace",
       [&](const std::string& path) {
         httpfake::RawClient c = Send("DELETE", path);
         ASSERT_TRUE(tmtest::Eventually([&] { return held.load(); }, 10s));
         std::thread stopper([&] { Stop(); });
         EXPECT_FALSE(tmtest::Eventually([&] { return cut.load(); }, kNoCut));
         release = true;
         stopper.join();
         ASSERT_OK(Start());
       },
       nullptr},
      {"a stop past the cleanup grace",
       [&](const std::string& path) {
         Stop();
         cleanup_grace_ = 300ms;
         ASSERT_OK(Start());
         httpfake::RawClient c = Send("DELETE", path);
         ASSERT_TRUE(tmtest::Eventually([&] { return held.load(); }, 10s));
         Stop();
         EXPECT_TRUE(was_cut());
         cleanup_grace_ = 10s;
       },
       [&](const std::string&) {
         release = true;
         ASSERT_OK(Start());  // the next start
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tmtest::Eventually([&] { return holding == 0; }, 10s));
    held = false;
    release = false;
    cut = false;
    auto reg = Registered(cloud_.Url());
    const std::string path = kBase + "/registrations/" + reg.uuid.String();
    c.cut(path);
    if (c.finish) {
      EXPECT_EQ(StatusOf(reg.uuid), logic::RegistrationStatus::kUnregistered);
      EXPECT_TRUE(zvms_.RegistrationIDs().empty());
      c.finish(path);
    }
    EXPECT_TRUE(gone(reg.uuid));
    EXPECT_TRUE(zvms_.RegistrationIDs().empty());
    // Each case on its own, whatever the one before left.
    release = true;
    ASSERT_OK(db().Exec("DELETE FROM registrations"));
  }
}

// A registration whose deletion was cut is shown as unregistered; what would act on it at ZVMS
// refuses it; a DELETE finishes it.
TEST_F(CtrlAPIUnitTest, AnUnregisteredRowIsShownAndRefused) {
  ASSERT_OK(Start());
  auto reg = Registered(cloud_.Url());
  const std::string id = reg.uuid.String();
  ASSERT_OK(db().Exec("UPDATE registrations SET status = 'unregistered'"));
  auto res = Call("GET", kBase + "/registrations/" + id);
  EXPECT_EQ(res.status, 200);
  EXPECT_THAT(res.body, HasSubstr("\"unregistered\""));
  res = Call("GET", kBase + "/registrations?status=unregistered");
  EXPECT_EQ(res.status, 200);
  EXPECT_THAT(res.body, HasSubstr(id));
  res = Call("PATCH", kBase + "/registrations/" + id,
             R"({"self_service_panel_url":"https://ssp.example"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body,
              HasSubstr("registration " + id + " is being deleted (status unregistered)"));
  res = Call("POST", kBase + "/va/redeploy",
             R"({"registration_id":")" + id + R"(","tenant_uuid":"t"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, HasSubstr("registration " + id + " is being deleted"));
  EXPECT_TRUE(zvms_.Redeploys().empty());
  core::Error tenant = WriteTenant(reg, "project");
  EXPECT_THAT(tenant, tmtest::ErrorTextIs(HasSubstr(
                          ": its registration is being deleted (status unregistered) or gone")));
  EXPECT_THAT(tenant.text(), Not(HasSubstr("foreign key")));
  EXPECT_EQ(zvms_.RegistrationIDs().size(), 1u);

  EXPECT_EQ(Call("DELETE", kBase + "/registrations/" + id).status, 200);
  EXPECT_EQ(StatusOf(reg.uuid), std::nullopt);
  EXPECT_TRUE(zvms_.RegistrationIDs().empty());
}

// The deletion has happened once the row is gone: a subscriber's failure is logged, not
// answered.
TEST_F(CtrlAPIUnitTest, AFailingSubscriberDoesNotFailTheDelete) {
  ASSERT_OK(Start());
  auto reg = Registered(cloud_.Url());
  fail_subscriber_ = true;
  auto res = Call("DELETE", kBase + "/registrations/" + reg.uuid.String());
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_THAT(model_->Registrations()->Get(ctx(), reg.uuid),
              tmtest::ErrorIs(logic::kRegistrationNotFound));
  EXPECT_TRUE(logs_.Find("failed to publish cluster unregistration event"));
}

// A code flow does not survive its process: rows it left pending or configuring are failed at
// the next start, once their lease has ended (nobody renews it), so that they block no later
// registration.
TEST_F(CtrlAPIUnitTest, TheStartFailsRegistrationsLeftInACodeFlow) {
  auto done = Registered(cloud_.Url());
  logic::RegistrationParams params;
  params.datacenter_url = "https://a.example";
  auto pending = model_->Registrations()->Create(ctx(), params);
  ASSERT_OK(pending);
  // Its process died a term ago: the lease it had ran out.
  ASSERT_OK(db().Exec("UPDATE registrations SET flow_expires_at = now() - interval '1 second'"));
  ASSERT_OK(Start());
  auto got = model_->Registrations()->Get(ctx(), pending->uuid);
  ASSERT_OK(got);
  EXPECT_EQ(got->status, logic::RegistrationStatus::kFailed);
  EXPECT_EQ(got->health, logic::HealthStatus::kUnhealthy);
  auto kept = model_->Registrations()->Get(ctx(), done.uuid);
  ASSERT_OK(kept);
  EXPECT_EQ(kept->status, logic::RegistrationStatus::kRegistered);
  auto line = logs_.Find("registration marked failed: its code flow's lease ran out");
  ASSERT_TRUE(line);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*line, "registration_id"),
            "\"" + pending->uuid.String() + "\"");
}

// Two daemons on one database: the second one's start leaves the first one's live flow alone
// (its row's lease runs), as long as the flow renews it.
TEST_F(CtrlAPIUnitTest, TheStartLeavesAnotherDaemonsLiveFlowAlone) {
  logic::RegistrationParams params;
  params.datacenter_url = "https://a.example";
  auto live = model_->Registrations()->Create(ctx(), params);  // its first lease runs
  ASSERT_OK(live);
  ASSERT_OK(model_->Registrations()->UpdateStatus(ctx(), live->uuid,
                                                  logic::RegistrationStatus::kConfiguring));
  ASSERT_OK(Start());
  auto got = model_->Registrations()->Get(ctx(), live->uuid);
  ASSERT_OK(got);
  EXPECT_EQ(got->status, logic::RegistrationStatus::kConfiguring);
  EXPECT_FALSE(logs_.Find("registration marked failed: its code flow's lease ran out"));
}

// Flows of another process on the database, running at the start or started since, are
// watched as long as the unit runs: a flow's row is failed once its lease has ended. The
// issue's order: this daemon starts with no registration in a code flow; another one starts a
// registration and is killed.
TEST_F(CtrlAPIUnitTest, TheWatchFailsAFlowStartedAfterTheStartThatDied) {
  clock_ = &fake_clock_;
  ASSERT_OK(Start());
  logic::RegistrationParams params;
  params.datacenter_url = "https://a.example";
  auto row = model_->Registrations()->Create(ctx(), params);  // the other daemon's POST
  ASSERT_OK(row);
  // It died with a second of its lease left, which nobody renews.
  ASSERT_OK(db().Exec("UPDATE registrations SET flow_expires_at = now() + interval '1 second'"));
  EXPECT_TRUE(FailedAsTheWatchTurns(fake_clock_, row->uuid));
  auto got = model_->Registrations()->Get(ctx(), row->uuid);
  ASSERT_OK(got);
  EXPECT_EQ(got->health, logic::HealthStatus::kUnhealthy);
  EXPECT_TRUE(logs_.Find("registration marked failed: its code flow's lease ran out"));
}

// A flow left running at the start whose process then dies: the watch marks its row once its
// lease has ended, and goes on until the unit ends.
TEST_F(CtrlAPIUnitTest, TheWatchAfterTheStartFailsAFlowThatDiedSince) {
  logic::RegistrationParams params;
  params.datacenter_url = "https://a.example";
  auto row = model_->Registrations()->Create(ctx(), params);
  ASSERT_OK(row);
  // The flow's process died with a second of its lease left, which nobody renews.
  ASSERT_OK(db().Exec("UPDATE registrations SET flow_expires_at = now() + interval '1 second'"));
  ASSERT_OK(failInterruptedRegistrations(ctx(), Database()));
  auto live = model_->Registrations()->Get(ctx(), row->uuid);
  ASSERT_OK(live);
  EXPECT_EQ(live->status, logic::RegistrationStatus::kPending) << "a live flow at the start";
  clocking::FakeClock clock;
  core::Error watched = core::New("not ended");
  std::atomic<bool> ended{false};
  core::WithCancelResult unit = core::WithCancel(ctx());
  std::thread watch([&] {
    watched = watchInterruptedRegistrations(unit.ctx, Database(), &clock);
    ended = true;
  });
  EXPECT_TRUE(FailedAsTheWatchTurns(clock, row->uuid));
  EXPECT_FALSE(ended) << "the watch goes on while the unit runs";
  unit.cancel();
  watch.join();
  EXPECT_OK(watched);
}

// The daemon's default pool: 10 connections.
class CtrlAPIPoolTest : public CtrlAPIUnitTest {
 protected:
  database::Options PoolOptions() override {
    database::Options opts = CtrlAPIUnitTest::PoolOptions();
    opts.max_open_conns = 10;
    return opts;
  }
};

// Deletions hold no database connection while ZVMS withdraws: with ten of them waiting for
// ZVMS, as many as the pool has connections, a listing still answers.
TEST_F(CtrlAPIPoolTest, DeletionsWaitingForZvmsLeaveThePoolFree) {
  env_->cfg.registration.client_timeout = 60s;  // no withdrawal gives up while the test looks
  ASSERT_OK(Start());
  auto reg = Registered(cloud_.Url());
  const std::string path = kBase + "/registrations/" + reg.uuid.String();
  std::atomic<int> held = 0;
  std::atomic<bool> release = false;
  AfterEachWithdrawal([&](server::Request& r) {
    ++held;
    tmtest::Eventually([&] { return release.load() || r.ctx.Err(); }, 30s);
  });
  std::vector<httpfake::RawClient> deletes;
  for (int i = 0; i < 10; ++i) deletes.push_back(Send("DELETE", path));
  EXPECT_TRUE(tmtest::Eventually([&] { return held == 10; }, 10s)) << held;

  httpfake::RawClient listing = Send("GET", kBase + "/registrations");
  auto listed = listing.ReadResponse(10s);
  const bool before_release = !release;
  release = true;
  ASSERT_OK(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_TRUE(before_release);
  for (auto& d : deletes) {
    auto res = d.ReadResponse(30s);
    ASSERT_OK(res);
    EXPECT_EQ(res->status, 200) << res->body;
  }
  EXPECT_EQ(StatusOf(reg.uuid), std::nullopt);
  EXPECT_TRUE(zvms_.RegistrationIDs().empty());
}

}  // namespace
}  // namespace ctrlapiunit
