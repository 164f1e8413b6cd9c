#include "connector/internal/unit/ctrlapiunit/controller/register.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connector/internal/database/open.h"
#include "connector/internal/database/registrations.h"
#include "connector/internal/database/repository/repository.h"
#include "connector/internal/events/events.h"
#include "connector/internal/logic/model.h"
#include "connector/internal/unit/ctrlapiunit/controller/client_factories.h"
#include "connector/internal/unit/ctrlapiunit/controller/code_flow.h"
#include "connector/internal/unit/ctrlapiunit/controller/dead_flows.h"
#include "connector/internal/unit/ctrlapiunit/controller/registration_controller.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/http/httpc/mwrepeat/mwrepeat.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/logcore/context.h"
#include "pkg/syncx/event.h"
#include "testing/clock_driver.h"
#include "testing/cloudfake/backup_account_server.h"
#include "testing/cloudfake/zvms.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/clusterfake/zarnvelt_hub.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/httpfake/fake_server.h"
#include "testing/log_capture.h"
#include "testing/pg/pg_relay.h"
#include "testing/pg/registration_model.h"
#include "testing/pg/temp_database.h"
#include "testing/unit_env.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The registrations of the model, with a Delete that can be made to fail.
class failingDelete final : public logic::Registrations {
 public:
  explicit failingDelete(std::shared_ptr<logic::Registrations> inner) : inner_(std::move(inner)) {}
  core::Result<logic::Registration> Create(const core::Context& ctx,
                                           const logic::RegistrationParams& p) override {
    return inner_->Create(ctx, p);
  }
  core::Error Delete(const core::Context& ctx, const uuidx::UUID& uuid) override {
    if (fail_delete) return core::New("the database is gone");
    return inner_->Delete(ctx, uuid);
  }
  core::Result<DeletionStep> BeginDeletion(const core::Context& ctx, const uuidx::UUID& uuid,
                                           const DeletionCheck& check) override {
    return inner_->BeginDeletion(ctx, uuid, check);
  }
  core::Result<std::vector<database::Tenant>> FinishDeletion(const core::Context& ctx,
                                                             const uuidx::UUID& uuid) override {
    return inner_->FinishDeletion(ctx, uuid);
  }
  core::Result<logic::Registration> Get(const core::Context& ctx,
                                        const uuidx::UUID& uuid) override {
    return inner_->Get(ctx, uuid);
  }
  core::Result<std::vector<logic::Registration>> List(const core::Context& ctx) override {
    return inner_->List(ctx);
  }
  core::Result<std::vector<logic::Registration>> ListByStatus(
      const core::Context& ctx, const std::vector<logic::RegistrationStatus>& s) override {
    return inner_->ListByStatus(ctx, s);
  }
  core::Error UpdateRMXRegistration(const core::Context& ctx, const uuidx::UUID& uuid,
                                    const uuidx::UUID& rmx, const std::string& id,
                                    const core::Secret& secret) override {
    return inner_->UpdateRMXRegistration(ctx, uuid, rmx, id, secret);
  }
  core::Error UpdateHealth(const core::Context& ctx, const uuidx::UUID& uuid,
                           const logic::HealthStatus& h) override {
    return inner_->UpdateHealth(ctx, uuid, h);
  }
  core::Error UpdateOIDCClientCredentials(const core::Context& ctx, const uuidx::UUID& uuid,
                                          const std::string& id,
                                          const core::Secret& secret) override {
    return inner_->UpdateOIDCClientCredentials(ctx, uuid, id, secret);
  }
  core::Error UpdateOIDCClient(const core::Context& ctx, const uuidx::UUID& uuid,
                               const std::string& idp, const std::string& dc_idp,
                               const std::string& url, const std::string& id,
                               const core::Secret& secret) override {
    return inner_->UpdateOIDCClient(ctx, uuid, idp, dc_idp, url, id, secret);
  }
  core::Error UpdatePartnerInfo(const core::Context& ctx, const uuidx::UUID& uuid,
                                const uuidx::UUID& partner, const std::string& name) override {
    return inner_->UpdatePartnerInfo(ctx, uuid, partner, name);
  }
  core::Error UpdateSelfServicePanelURL(const core::Context& ctx, const uuidx::UUID& uuid,
                                        const std::string& url) override {
    return inner_->UpdateSelfServicePanelURL(ctx, uuid, url);
  }
  core::Error UpdateStatus(const core::Context& ctx, const uuidx::UUID& uuid,
                           const logic::RegistrationStatus& s) override {
    return inner_->UpdateStatus(ctx, uuid, s);
  }
  core::Error UpdateStatusFrom(const core::Context& ctx, const uuidx::UUID& uuid,
                               const logic::RegistrationStatus& s,
                               const std::vector<logic::RegistrationStatus>& from) override {
    return inner_->UpdateStatusFrom(ctx, uuid, s, from);
  }

  std::atomic<bool> fail_delete = false;

 private:
  std::shared_ptr<logic::Registrations> inner_;
};

class RegisterTest : public tmtest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_->cfg.registration.client_timeout = 10s;
    model_ = tmtest::NewRegistrationModel(pool(), db().Options());
    regs_ = std::make_shared<failingDelete>(model_->Registrations());
    bas_.AddClient(kRegistrationClientID, "");
    second_bas_.AddClient(kRegistrationClientID, "");
    changed_ = std::make_shared<eventbus::Subscription>(
        eventbus::Subscribe<events::EventRegistrationChanged>(
            *bus_, [this](const core::Context&, const events::EventRegistrationChanged&) {
              ++changes_;
              return core::Error();
            }));
    // The daemon's context: it carries the cleanup context that outlives a stop by 30 s.
    auto [app, stop] =
        core::WithCancel(logcore::WithLogger(core::Context::Background(), logs_.logger()));
    stop_ = stop;
    cleanup_ = cleanupctx::New(app, 30s, &clock_);
    scheduler_ = *jobs::NewScheduler();
    scheduler_->Start(cleanup_.ctx);
    cluster_.cluster.panel().resources().SetComputeStatus("active");
  }

  void TearDown() override {
    if (scheduler_) {
      EXPECT_OK(scheduler_->Stop());
    }
    if (cleanup_.cancel) cleanup_.cancel();
    PgTest::TearDown();
  }

  Domain NewDomain(std::shared_ptr<jobs::Scheduler> scheduler = nullptr) {
    Domain d;
    d.env = env_;
    d.hcb = httpcx::ClientBuilder(&clock_).WithNoRepeat();
    d.event_bus = bus_;
    d.registrations = regs_;
    d.scheduler = scheduler ? scheduler : scheduler_;
    d.db = std::shared_ptr<database::Database>(&Database(), [](database::Database*) {});
    d.config_store =
        std::shared_ptr<database::ZarnVeltConfigStore>(d.db, &Database().ZarnVeltConfigStore());
    d.zv_hub = hub_;
    d.metrics = metrics_;
    return d;
  }

  core::Context Ctx() { return logcore::WithLogger(core::Context::Background(), logs_.logger()); }

  // Register with a bootstrap that counts its calls.
  core::Result<RegistrationResult> Run(const std::string& url, const std::string& name = "Lab 1") {
    logic::RegistrationParams params;
    params.datacenter_url = url;
    params.registration_name = name;
    return Register(Ctx(), NewDomain(), bootstrap_, starts_, params);
  }

  // Lets the flows run, time moving while they wait, until none is left.
  void RunFlows(std::shared_ptr<jobs::Scheduler> scheduler = nullptr) {
    if (!scheduler) scheduler = scheduler_;
    tmtest::AdvanceWhileAnyAsleep(clock_, [&] {
      EXPECT_TRUE(tmtest::Eventually([&] { return scheduler->Pending() == 0; }, 20s));
    });
  }

  logic::Registration Row(const uuidx::UUID& id) {
    auto reg = model_->Registrations()->Get(Ctx(), id);
    EXPECT_OK(reg);
    return reg.ok() ? *reg : logic::Registration{};
  }

  // A controller whose ZVMS clients take the registrations' own credentials.
  std::shared_ptr<RegistrationController> NewController() {
    bas_.AddClient("zvc-1", "zvc-secret-1");
    auto factories = NewReconcileFactories(std::make_shared<const ClientFactories>(
        env_, httpcx::ClientBuilder(&clock_).WithNoRepeat(), metrics_,
        *app_info::New("tethermill", "1.0.0", "1"), kpx_client::StorageClientOptions{}));
    return NewRegistrationController(NewDomain(), factories, bootstrap_);
  }

  // Holds the requests of `method` and `path` on the cloud's server until Release: Reached
  // fires when the first one arrives.
  void Hold(const std::string& method, const std::string& path) {
    cloud_.Intercept([this, method, path](server::Handler next) {
      return [this, method, path, next](server::Request& r) {
        if (r.method == method && r.path == path) {
          held_.Set();
          ignoring::Drop(release_.Wait(core::Context::Background()), "the background never ends");
        }
        return next(r);
      };
    });
  }

  // Holds the next requests of `method` and `path` until the gate opens; `reached` fires when
  // the first arrives. Each call makes a gate of its own: those opened before let requests by.
  struct Gate {
    syncx::Event reached;
    syncx::Event open;
  };
  std::shared_ptr<Gate> HoldOnce(const std::string& method, const std::string& path) {
    auto gate = std::make_shared<Gate>();
    cloud_.Intercept([gate, method, path](server::Handler next) {
      return [gate, method, path, next](server::Request& r) {
        if (r.method == method && r.path == path && !gate->open.IsSet()) {
          gate->reached.Set();
          ignoring::Drop(gate->open.Wait(core::Context::Background()), "the background never ends");
        }
        return next(r);
      };
    });
    return gate;
  }

  // The part another daemon plays once this one's flow has let its lease run out: it fails
  // the row (as its start, its sweep or its next registration would).
  bool AnotherDaemonFailsTheRow() {
    return tmtest::Eventually(
        [&] {
          auto failed = FailDeadCodeFlows(Ctx(), Database());
          return failed.ok() && *failed == 1;
        },
        20s);
  }

  // Whether the deletion waits for the registration's flow (or has returned already).
  bool DeleteWaitsOrEnded(const std::atomic<bool>& ended) {
    return tmtest::Eventually(
        [&] {
          return ended.load() ||
                 logs_.Find("waiting for the registration's code flow to end").has_value();
        },
        20s);
  }

  size_t Rows() {
    auto all = model_->Registrations()->List(Ctx());
    EXPECT_OK(all);
    return all.ok() ? all->size() : 0;
  }

  clocking::FakeClock clock_;
  std::shared_ptr<tmtest::UnitEnv> env_ = std::make_shared<tmtest::UnitEnv>();
  std::shared_ptr<logic::Model> model_;
  std::shared_ptr<failingDelete> regs_;
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::New();
  std::shared_ptr<eventbus::Subscription> changed_;
  std::atomic<int> changes_ = 0;
  tmtest::LogCapture logs_;
  clusterfake::HubEnv cluster_;
  std::shared_ptr<zarnvelt::Hub> hub_ = clusterfake::NewZarnVeltHub(cluster_);
  std::shared_ptr<const ClientMetrics> metrics_ = NewClientMetrics();
  httpfake::Server cloud_;
  cloudfake::Zvms zvms_{cloud_};
  cloudfake::BackupAccountServer bas_{cloud_, "", &clock_};
  // A second datacenter on the same server, below "/dc2".
  cloudfake::BackupAccountServer second_bas_{cloud_, "/dc2", &clock_};
  cloudfake::Zvms second_zvms_{cloud_, "/dc2"};
  core::CancelFunc stop_;
  cleanupctx::Result cleanup_;
  std::shared_ptr<jobs::Scheduler> scheduler_;
  std::atomic<int> bootstraps_ = 0;
  Starts starts_;
  syncx::Event held_;
  syncx::Event release_;
  Bootstrap bootstrap_ = [this](const core::Context&) {
    ++bootstraps_;
    return core::Error();
  };
};

TEST_F(RegisterTest, TheApprovedFlowRegistersTheCluster) {
  auto res = Run(cloud_.Url());
  ASSERT_OK(res);
  EXPECT_EQ(bootstraps_, 1);
  EXPECT_EQ(res->device_code, "device-code-1");
  EXPECT_EQ(res->user_code, "USER-1");
  EXPECT_EQ(res->expires_in, 600);
  EXPECT_EQ(res->registration_type, logic::RegistrationType::kPrimary);
  // The consent page of the datacenter, not the identity provider's verification URI.
  EXPECT_EQ(res->verification_uri, cloud_.Url() +
                                       "/u#/zarn-velt/consent-page?cluster-name=Lab+1&fullscreen=1"
                                       "&user-code=USER-1");
  logic::Registration row = Row(res->id);
  EXPECT_EQ(row.status, logic::RegistrationStatus::kPending);

  bas_.Approve(res->device_code);
  RunFlows();

  row = Row(res->id);
  EXPECT_EQ(row.status, logic::RegistrationStatus::kRegisteredNoSSO);
  ASSERT_EQ(zvms_.RegistrationIDs().size(), 1u);
  ASSERT_TRUE(row.rmx_registration_uuid.has_value());
  EXPECT_EQ(row.rmx_registration_uuid->String(), zvms_.RegistrationIDs()[0]);
  EXPECT_EQ(row.client_id, "zvc-1");
  ASSERT_TRUE(row.client_secret.has_value());
  EXPECT_EQ(row.client_secret->Reveal(), "zvc-secret-1");
  EXPECT_EQ(row.partner_id, cloudfake::Zvms::kPartnerID);
  EXPECT_EQ(row.partner_name, cloudfake::Zvms::kPartnerName);
  EXPECT_EQ(changes_, 1);

  // ZVMS was asked with the approved token for what the cluster offers.
  auto asked = zvms_.Registrations();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].bearer, bas_.Issued().at(0));
  EXPECT_EQ(asked[0].cluster_name, "Lab 1");
  EXPECT_EQ(asked[0].registration_type, "primary");
  EXPECT_EQ(asked[0].capabilities,
            (std::vector<std::string>{"private_cloud_compute", "private_cloud_storage"}));
  EXPECT_THAT(asked[0].admin_management_panel_url, HasSubstr(":8888"));
  EXPECT_TRUE(logs_.Find("code flow execution completed successfully").has_value());

  // No secret of the flow reaches the log.
  const std::string log = logs_.Text();
  for (const std::string& secret :
       {std::string("device-code-1"), bas_.Issued().at(0), std::string("zvc-secret-1")}) {
    EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;
  }
}

TEST_F(RegisterTest, FailuresBeforeTheFlowLeaveNoRow) {
  Bootstrap broken = [](const core::Context&) { return core::New("keystone is down"); };
  logic::RegistrationParams params;
  params.datacenter_url = cloud_.Url();
  EXPECT_THAT(Register(Ctx(), NewDomain(), broken, starts_, params),
              tmtest::ErrorTextIs("failed to ensure zarn velt domain with projects: keystone is "
                                  "down"));
  EXPECT_EQ(Rows(), 0u);

  // The identity provider refuses the device authorization: the row goes again.
  cloud_.On("POST", "/qh/idp/device_authorization", httpfake::Reply::Status(503));
  auto refused = Run(cloud_.Url());
  EXPECT_THAT(refused, tmtest::ErrorHasText("failed to acquire device code: device authorization "
                                            "error: "));
  EXPECT_EQ(Rows(), 0u);

  // ... and when the row cannot go either, both failures are told, the deletion's first.
  regs_->fail_delete = true;
  auto both = Run(cloud_.Url());
  ASSERT_THAT(both, tmtest::ErrorHasText("failed to delete registration after creation failure: "
                                         "the database is gone, original error: failed to "
                                         "acquire device code: "));
  EXPECT_EQ(both.error().Joined().size(), 2u);
  EXPECT_EQ(Rows(), 1u);
  EXPECT_EQ(scheduler_->Pending(), 0u);
}

// ZVMS answers what the row cannot take: the row ends failed and unhealthy, and the ZVMS id of
// the registration made there is logged.
TEST_F(RegisterTest, AnUnusableZvmsAnswerFailsTheRow) {
  struct Case {
    std::string name, id, secret, error;
    bool credentials_stored;
  };
  const std::string made = "5d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
  const std::vector<Case> cases = {
      {"an id that is no UUID", "zv-42", "s3cret",
       "failed to parse registration id from management service: ", false},
      {"an empty client secret", made, "", "failed to update registration: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    nlohmann::ordered_json answer = {{"id", c.id},
                                     {"partner_id", cloudfake::Zvms::kPartnerID},
                                     {"partner_name", "P"},
                                     {"client_id", "zvc-9"},
                                     {"client_secret", c.secret}};
    cloud_.On("POST", "/api/zarn_velt/v1/registrations", httpfake::Reply::Json(201, answer.dump()));
    auto res = Run(cloud_.Url());
    ASSERT_OK(res);
    bas_.Approve(res->device_code);
    RunFlows();
    logic::Registration row = Row(res->id);
    EXPECT_EQ(row.status, logic::RegistrationStatus::kFailed);
    EXPECT_EQ(row.health, logic::HealthStatus::kUnhealthy);
    EXPECT_FALSE(row.rmx_registration_uuid.has_value());
    EXPECT_FALSE(row.client_id.has_value());
    auto failed = logs_.Find("code flow execution failed");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(*failed, "zvms-registration-id"), "\"" + c.id + "\"");
    EXPECT_THAT(tmtest::LogCapture::FieldJSON(*failed, "error").value_or(""), HasSubstr(c.error));
    EXPECT_EQ(changes_, 0);
    // The failed row holds its datacenter URL: a new registration goes elsewhere.
    ASSERT_OK(model_->Registrations()->Delete(Ctx(), res->id));
  }
}

// The operator refuses: the flow ends at its first answer, not when the code expires.
TEST_F(RegisterTest, ARefusalFailsTheRowAtOnce) {
  auto res = Run(cloud_.Url());
  ASSERT_OK(res);
  bas_.Refuse(res->device_code, "access_denied");
  const clocking::Time start = clock_.Now();
  RunFlows();
  EXPECT_LE(clock_.Now() - start, 5s);
  logic::Registration row = Row(res->id);
  EXPECT_EQ(row.status, logic::RegistrationStatus::kFailed);
  EXPECT_EQ(row.health, logic::HealthStatus::kUnhealthy);
  EXPECT_TRUE(zvms_.Registrations().empty());
  auto failed = logs_.Find("code flow execution failed");
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(tmtest::LogCapture::FieldJSON(*failed, "zvms-registration-id").has_value());
}

// A flow renews its row's lease as it starts (the first lease ran from the row's creation,
// before the device authorization) and while it waits for the operator, so that another
// daemon on the same database knows it is alive.
TEST_F(RegisterTest, AWaitingFlowRenewsItsRowsLease) {
  auto res = Run(cloud_.Url());
  ASSERT_OK(res);
  EXPECT_TRUE(tmtest::Eventually(
      [&] {
        return Value(
                   "SELECT flow_expires_at > created_at + interval '90 seconds' FROM "
                   "registrations") == "t";
      },
      10s))
      << "renewed at the flow's start, before a third of the term has passed";
  const std::string first = Value("SELECT flow_expires_at::text FROM registrations");
  EXPECT_TRUE(tmtest::Eventually(
      [&] {
        clock_.Advance(database::kRegistrationFlowLeaseTerm / 3);
        return Value("SELECT flow_expires_at > '" + first + "' FROM registrations") == "t";
      },
      20s));
  bas_.Refuse(res->device_code, "access_denied");
  RunFlows();
  EXPECT_EQ(Row(res->id).status, logic::RegistrationStatus::kFailed);
}

// Two daemons on one database: B runs; A makes a registration and is killed before its flow
// ends. While the row's lease runs it is a live flow and B's registrations are refused; once
// the lease has ended, with nobody to renew it, the row blocks nothing: B's next registration
// fails it and is made.
TEST_F(RegisterTest, ARowWhoseFlowDiedBlocksNothingOnceItsLeaseHasEnded) {
  auto b = NewRegistrationController(NewDomain(), {}, bootstrap_);
  logic::RegistrationParams a_params;
  a_params.datacenter_url = "https://a.example";
  auto a_row = model_->Registrations()->Create(Ctx(), a_params);  // A's POST; its first lease
  ASSERT_OK(a_row);
  logic::RegistrationParams params;
  params.datacenter_url = cloud_.Url();
  params.registration_name = "Lab 1";
  EXPECT_THAT(b->Register(Ctx(), params), tmtest::ErrorIs(logic::kRegistrationInCodeFlow));
  EXPECT_EQ(Row(a_row->uuid).status, logic::RegistrationStatus::kPending);

  // A is gone; its lease, on the database's clock, has a second left.
  ASSERT_OK(db().Exec("UPDATE registrations SET flow_expires_at = now() + interval '1 second'"));
  ASSERT_TRUE(tmtest::Eventually(
      [&] { return Value("SELECT bool_and(flow_expires_at <= now()) FROM registrations") == "t"; },
      10s));
  auto res = b->Register(Ctx(), params);
  ASSERT_OK(res);
  logic::Registration a = Row(a_row->uuid);
  EXPECT_EQ(a.status, logic::RegistrationStatus::kFailed);
  EXPECT_EQ(a.health, logic::HealthStatus::kUnhealthy);
  auto line = logs_.Find("registration marked failed: its code flow's lease ran out");
  ASSERT_TRUE(line);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*line, "registration_id"),
            "\"" + a_row->uuid.String() + "\"");
  bas_.Approve(res->device_code);
  RunFlows();
  EXPECT_EQ(Row(res->id).status, logic::RegistrationStatus::kRegisteredNoSSO);
}

// The daemon stops while the operator has not approved yet: the flow still marks its row
// failed, and the next registration is accepted.
TEST_F(RegisterTest, AStopLeavesTheRowFailed) {
  auto res = Run(cloud_.Url());
  ASSERT_OK(res);
  // The flow waits for its next poll.
  ASSERT_TRUE(clock_.BlockUntilAnyAsleep([] { return false; }).has_value());
  stop_();
  EXPECT_TRUE(tmtest::Eventually([&] { return scheduler_->Pending() == 0; }, 20s));
  logic::Registration row = Row(res->id);
  EXPECT_EQ(row.status, logic::RegistrationStatus::kFailed);
  EXPECT_EQ(row.health, logic::HealthStatus::kUnhealthy);

  // The next daemon: another registration starts and completes.
  auto next_scheduler = *jobs::NewScheduler();
  next_scheduler->Start(logcore::WithLogger(core::Context::Background(), logs_.logger()));
  logic::RegistrationParams params;
  params.datacenter_url = cloud_.Url() + "/dc2";
  params.registration_name = "Lab 2";
  auto next = Register(Ctx(), NewDomain(next_scheduler), bootstrap_, starts_, params);
  ASSERT_OK(next);
  second_bas_.Approve(next->device_code);
  RunFlows(next_scheduler);
  EXPECT_EQ(Row(next->id).status, logic::RegistrationStatus::kRegisteredNoSSO);
  EXPECT_OK(next_scheduler->Stop());
}

// The daemon stops while the flow's registration call is under way, with a stop wait far
// shorter than the call and the record of its answer take. The stop waits for them: a call
// answered after the stop wait is recorded (also when the record waits on a row lock that
// another transaction holds meanwhile), and the row names what ZVMS made; a call that ZVMS
// carried out but never answers ends at its own time-out, the row is failed and, no answer
// having come, the registration stays at ZVMS. No job is cut short.
TEST_F(RegisterTest, AStopWaitsForTheRegistrationCallAndItsRecord) {
  const std::string zvms = "/api/zarn_velt/v1/registrations";
  enum class Answer { kLate, kLateAndRowLocked, kNever };
  struct Case {
    std::string name;
    std::string dc;
    cloudfake::BackupAccountServer& bas;
    cloudfake::Zvms& zvms;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"answered after the stop wait", cloud_.Url(), bas_, zvms_, Answer::kLate},
      {"answered, its record waiting on a row lock", cloud_.Url(), bas_, zvms_,
       Answer::kLateAndRowLocked},
      {"made, never answered", cloud_.Url() + "/dc2", second_bas_, second_zvms_, Answer::kNever},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (c.answer == Answer::kNever ? "/dc2" : "") + zvms;
    std::shared_ptr<Gate> gate;
    if (c.answer == Answer::kNever) {
      c.zvms.AfterRegistering(httpfake::Reply::Stalled());
    } else {
      gate = HoldOnce("POST", path);
    }
    const size_t made_before = c.zvms.RegistrationIDs().size();
    auto scheduler = std::make_shared<jobs::Scheduler>(200ms, 200ms);
    scheduler->Start(cleanup_.ctx);
    logic::RegistrationParams params;
    params.datacenter_url = c.dc;
    params.registration_name = "Lab 1";
    auto res = Register(Ctx(), NewDomain(scheduler), bootstrap_, starts_, params);
    ASSERT_OK(res);
    c.bas.Approve(res->device_code);
    if (gate) {
      tmtest::AdvanceWhileAnyAsleep(clock_, [&] { EXPECT_OK(gate->reached.Wait(Ctx())); });
    } else {
      tmtest::AdvanceWhileAnyAsleep(clock_, [&] {
        EXPECT_TRUE(tmtest::Eventually(
            [&] { return c.zvms.RegistrationIDs().size() == made_before + 1; }, 20s));
      });
    }

    // Another transaction holds the row's lock while ZVMS answers.
    syncx::Event locked;
    syncx::Event unlock;
    std::thread locker;
    if (c.answer == Answer::kLateAndRowLocked) {
      locker = std::thread([&] {
        EXPECT_OK(Database().WithTx(Ctx(), [&](const core::Context& ctx, database::Executor& ex) {
          auto rows = ex.Exec(ctx, "SELECT 1 FROM registrations WHERE uuid = $1 FOR UPDATE",
                              {database::Param::Uuid(res->id)});
          locked.Set();
          ignoring::Drop(unlock.Wait(core::Context::Background()), "the background never ends");
          return rows.ok() ? core::Error() : rows.error();
        }));
      });
      ASSERT_OK(locked.Wait(Ctx()));
    }
    core::Error stopped = core::New("not run");
    std::thread stopper([&] { stopped = scheduler->Stop(); });
    // Past the stop wait and the cut wait: a flow cut short at the stop has ended by now.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(scheduler->Pending(), 1u) << "the stop waits for the flow";
    if (gate) gate->open.Set();
    if (c.answer == Answer::kLateAndRowLocked) {
      EXPECT_TRUE(tmtest::Eventually(
          [&] {
            auto n = db().QueryValue(
                "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                "wait_event_type = 'Lock' AND query LIKE '%UPDATE%registrations%'");
            return n.ok() && *n == "1";
          },
          10s))
          << "the record waits for the lock";
      std::this_thread::sleep_for(600ms);
      unlock.Set();
      locker.join();
    }
    if (c.answer == Answer::kNever) {
      // The call's own time-out passes on the flow's clock.
      EXPECT_TRUE(tmtest::Eventually(
          [&] {
            clock_.Advance(1s);
            return scheduler->Pending() == 0;
          },
          20s));
    }
    stopper.join();
    EXPECT_OK(stopped) << "no job was cut short";
    logic::Registration row = Row(res->id);
    ASSERT_EQ(c.zvms.RegistrationIDs().size(), made_before + 1);
    const std::string made = c.zvms.RegistrationIDs().back();
    if (c.answer == Answer::kNever) {
      EXPECT_EQ(row.status, logic::RegistrationStatus::kFailed);
      EXPECT_FALSE(row.rmx_registration_uuid.has_value());
    } else {
      EXPECT_EQ(row.status, logic::RegistrationStatus::kRegisteredNoSSO);
      ASSERT_TRUE(row.rmx_registration_uuid.has_value());
      EXPECT_EQ(row.rmx_registration_uuid->String(), made);
    }
    ASSERT_OK(model_->Registrations()->Delete(Ctx(), res->id));
  }
}

// A flow whose row is no longer its own writes nothing more, and withdraws from ZVMS what it
// made there, so that ZVMS holds no registration that no row names. Held in its registration
// call (its clock standing still, it renews nothing), its lease runs out and another daemon
// fails the row, or the operator deletes the row; or, waiting for the approval, its lease runs
// out and another daemon fails the row before the approval comes. A failed row stays failed.
TEST_F(RegisterTest, AFlowThatLostItsRowWritesNothingAndWithdrawsWhatItMade) {
  env_->cfg.testing.registration_lease_term = 1s;
  const std::string zvms = "/api/zarn_velt/v1/registrations";
  struct Case {
    std::string name;
    bool in_call;  // else waiting for the approval
    bool deleted;  // else failed by another daemon
  };
  const std::vector<Case> cases = {
      {"failed during the registration call", true, false},
      {"deleted during the registration call", true, true},
      {"failed while pending", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    const size_t asked = zvms_.Registrations().size();
    std::shared_ptr<Gate> gate = c.in_call ? HoldOnce("POST", zvms) : nullptr;
    auto res = Run(cloud_.Url());
    ASSERT_OK(res);
    if (c.in_call) {
      bas_.Approve(res->device_code);
      tmtest::AdvanceWhileAnyAsleep(clock_, [&] { EXPECT_OK(gate->reached.Wait(Ctx())); });
      EXPECT_EQ(Row(res->id).status, logic::RegistrationStatus::kConfiguring);
    } else {
      ASSERT_TRUE(clock_.BlockUntilAnyAsleep([] { return false; }).has_value());
    }
    if (c.deleted) {
      ASSERT_OK(model_->Registrations()->Delete(Ctx(), res->id));
    } else {
      ASSERT_TRUE(AnotherDaemonFailsTheRow());
    }
    if (c.in_call) {
      gate->open.Set();  // ZVMS makes the registration and answers
    } else {
      bas_.Approve(res->device_code);
    }
    RunFlows();

    EXPECT_EQ(zvms_.Registrations().size(), asked + (c.in_call ? 1 : 0));
    EXPECT_TRUE(zvms_.RegistrationIDs().empty()) << "what the flow made is withdrawn";
    EXPECT_TRUE(logs_.Find("code flow lost its registration row").has_value());
    EXPECT_FALSE(logs_.Find("code flow execution failed").has_value());
    EXPECT_EQ(changes_, 0);
    if (c.deleted) {
      EXPECT_EQ(Rows(), 0u);
      continue;
    }
    logic::Registration row = Row(res->id);
    EXPECT_EQ(row.status, logic::RegistrationStatus::kFailed);
    EXPECT_EQ(row.health, logic::HealthStatus::kUnhealthy);
    EXPECT_FALSE(row.rmx_registration_uuid.has_value());
    EXPECT_FALSE(row.client_id.has_value());
    ASSERT_OK(model_->Registrations()->Delete(Ctx(), res->id));
  }
}

// ZVMS makes the registration but its answer is lost (the connection dropped) or comes after
// the client's activity time-out: the client's repeat gets the registration made, never a
// second one, and the row names it.
TEST_F(RegisterTest, ALostOrLateZvmsAnswerRegistersTheClusterOnce) {
  auto repeat = std::make_shared<mwrepeat::Options>();
  repeat->max_tries = 3;
  repeat->delay_func = [] { return [] { return mwrepeat::Duration(10ms); }; };
  // Only the registration call's tries end early: the token polls keep a time-out that a loaded
  // machine meets, or the flow could still be polling when the test stops waiting.
  repeat->timeout_func = [](const httpc::Request& req) {
    const bool registration = req.method == "POST" &&
                              req.url.find("/api/zarn_velt/v1/registrations") != std::string::npos;
    const mwrepeat::Duration each =
        registration ? mwrepeat::Duration(300ms) : mwrepeat::Duration(10s);
    return [each] { return each; };
  };
  struct Case {
    std::string name;
    std::string dc;
    cloudfake::Zvms& zvms;
    cloudfake::BackupAccountServer& bas;
    httpfake::Reply how;
  };
  const std::vector<Case> cases = {
      {"a dropped answer", cloud_.Url(), zvms_, bas_, httpfake::Reply::Dropped()},
      {"an answer after the activity time-out", cloud_.Url() + "/dc2", second_zvms_, second_bas_,
       httpfake::Reply().After(1500ms)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.zvms.AfterRegistering(c.how);
    Domain d = NewDomain();
    d.hcb = httpcx::ClientBuilder(clocking::Real()).WithRepeatOptions(repeat);
    logic::RegistrationParams params;
    params.datacenter_url = c.dc;
    params.registration_name = "Lab 1";
    auto res = Register(Ctx(), d, bootstrap_, starts_, params);
    ASSERT_OK(res);
    c.bas.Approve(res->device_code);
    RunFlows();
    const std::string path =
        (c.dc == cloud_.Url() ? "" : "/dc2") + std::string("/api/zarn_velt/v1/registrations");
    EXPECT_EQ(cloud_.Requests("POST", path).size(), 2u) << "the call was repeated";
    ASSERT_EQ(c.zvms.RegistrationIDs().size(), 1u);
    logic::Registration row = Row(res->id);
    EXPECT_EQ(row.status, logic::RegistrationStatus::kRegisteredNoSSO);
    ASSERT_TRUE(row.rmx_registration_uuid.has_value());
    EXPECT_EQ(row.rmx_registration_uuid->String(), c.zvms.RegistrationIDs()[0]);
    EXPECT_EQ(row.client_id, "zvc-1");
  }
}

// DELETE of a registration in its flow cancels the flow and removes the row; the next
// registration is accepted.
TEST_F(RegisterTest, DeletingTheRowEndsItsFlow) {
  auto controller = NewRegistrationController(NewDomain(), {}, bootstrap_);
  logic::RegistrationParams params;
  params.datacenter_url = cloud_.Url();
  params.registration_name = "Lab 1";
  auto res = controller->Register(Ctx(), params);
  ASSERT_OK(res);
  ASSERT_TRUE(clock_.BlockUntilAnyAsleep([] { return false; }).has_value());
  ASSERT_OK(controller->Delete(Ctx(), res->id, false));
  EXPECT_TRUE(tmtest::Eventually([&] { return scheduler_->Pending() == 0; }, 20s));
  EXPECT_EQ(Rows(), 0u);
  EXPECT_FALSE(logs_
                   .Find("failed to mark registration as failed after code flow execution "
                         "failure")
                   .has_value());

  auto next = controller->Register(Ctx(), params);
  ASSERT_OK(next);
  bas_.Approve(next->device_code);
  RunFlows();
  EXPECT_EQ(Row(next->id).status, logic::RegistrationStatus::kRegisteredNoSSO);
  EXPECT_EQ(bootstraps_, 2);
}

// DELETE of a row whose flow is registering the cluster with ZVMS: the deletion waits for the
// cancelled flow, which records what ZVMS made, and withdraws that; nothing stays at ZVMS.
TEST_F(RegisterTest, DeletingAConfiguringRowWithdrawsWhatItsFlowRegistered) {
  auto controller = NewController();
  Hold("POST", "/api/zarn_velt/v1/registrations");
  logic::RegistrationParams params;
  params.datacenter_url = cloud_.Url();
  auto res = controller->Register(Ctx(), params);
  ASSERT_OK(res);
  bas_.Approve(res->device_code);
  tmtest::AdvanceWhileAnyAsleep(clock_, [&] { EXPECT_OK(held_.Wait(Ctx())); });
  EXPECT_EQ(Row(res->id).status, logic::RegistrationStatus::kConfiguring);

  std::atomic<bool> ended = false;
  core::Error deleted = core::New("not run");
  std::thread deleter([&] {
    deleted = controller->Delete(Ctx(), res->id, false);
    ended = true;
  });
  EXPECT_TRUE(DeleteWaitsOrEnded(ended));
  release_.Set();  // ZVMS answers the registration
  deleter.join();
  EXPECT_OK(deleted);
  EXPECT_EQ(zvms_.Registrations().size(), 1u) << "the flow registered the cluster";
  EXPECT_TRUE(zvms_.RegistrationIDs().empty()) << "and the deletion withdrew it";
  EXPECT_EQ(Rows(), 0u);
  EXPECT_EQ(scheduler_->Pending(), 0u);
}

// DELETE of a pending row whose POST is still waiting for the device authorization: the
// deletion waits for the start, then ends the flow it scheduled, so the POST never answers with
// the id of a row that is gone, and no flow polls for it.
TEST_F(RegisterTest, ADeletionDuringTheStartWaitsForIt) {
  auto controller = NewController();
  Hold("POST", "/qh/idp/device_authorization");
  logic::RegistrationParams params;
  params.datacenter_url = cloud_.Url();
  std::atomic<int> order = 0;
  int started_at = 0;
  int deleted_at = 0;
  core::Result<RegistrationResult> res = core::New("not run");
  std::thread post([&] {
    res = controller->Register(Ctx(), params);
    started_at = ++order;
  });
  ASSERT_OK(held_.Wait(Ctx()));
  auto rows = model_->Registrations()->List(Ctx());
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  const uuidx::UUID id = rows->at(0).uuid;

  std::atomic<bool> ended = false;
  core::Error deleted = core::New("not run");
  std::thread deleter([&] {
    deleted = controller->Delete(Ctx(), id, false);
    deleted_at = ++order;
    ended = true;
  });
  EXPECT_TRUE(DeleteWaitsOrEnded(ended));
  release_.Set();
  post.join();
  deleter.join();
  ASSERT_OK(res);
  EXPECT_EQ(res->id, id);
  EXPECT_OK(deleted);
  EXPECT_LT(started_at, deleted_at) << "the answer named a row that was gone";
  EXPECT_EQ(Rows(), 0u);
  EXPECT_TRUE(tmtest::Eventually([&] { return scheduler_->Pending() == 0; }, 20s))
      << "a flow polls for no row";
}

// PATCH looks at the row before anything changes on the cluster: an unknown registration, or
// one still in its code flow, is refused without the bootstrap, whatever the URL.
TEST_F(RegisterTest, AnUpdateLooksAtTheRowBeforeTheBootstrap) {
  auto controller = NewRegistrationController(NewDomain(), {}, bootstrap_);
  for (const std::string url : {"https://ssp.example", "ftp://ssp.example", ""}) {
    SCOPED_TRACE(url);
    EXPECT_THAT(controller->UpdateSelfServicePanelURL(Ctx(), uuidx::UUID::NewV4(), url),
                tmtest::ErrorIs(logic::kRegistrationNotFound));
  }
  EXPECT_EQ(bootstraps_, 0);

  logic::RegistrationParams params;
  params.datacenter_url = cloud_.Url();
  auto res = controller->Register(Ctx(), params);
  ASSERT_OK(res);
  EXPECT_THAT(controller->UpdateSelfServicePanelURL(Ctx(), res->id, "https://ssp.example"),
              tmtest::ErrorTextIs("registration " + res->id.String() +
                                  " has invalid status pending, expected registered or "
                                  "registered_no_sso"));
  EXPECT_EQ(bootstraps_, 1) << "the registration's own";
}

// The commit of the flow's record of ZVMS's answer is made but its acknowledgement lost, the
// database then away for a while (a relay between the flow and PostgreSQL cuts there), or the
// record itself is lost on its way. The flow withdraws what ZVMS made only once it knows its row
// does not name it: it asks the database again until it can tell; stopped and out of time
// before that, it leaves the registration at ZVMS and logs its id beside the row's. Either way
// the row and ZVMS agree afterwards: both name the registration, or neither.
TEST_F(RegisterTest, AFlowWithdrawsOnlyWhatItKnowsItsRowDoesNotName) {
  struct Case {
    std::string name;
    bool commit_made;  // the record's commit reaches the server, its answer does not
    bool stopped;      // the database stays away past the flow's grant, and the daemon stops
    std::chrono::milliseconds away;
  };
  const std::vector<Case> cases = {
      {"acknowledgement lost, the database back in time", true, false, 1500ms},
      // Away longer than the flow may ask (as long as its call could take: 7 s with a client
      // time-out of 1 s): nothing waits for its return.
      {"acknowledgement lost, the database away past the flow's grant", true, true, 10000ms},
      {"record lost, the database back in time", false, false, 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    auto relay = tmtest::PgRelay::Start(db().Options());
    ASSERT_OK(relay);
    const database::Options opts = (*relay)->Options();
    auto pool = database::Open(Ctx(), opts, false);
    ASSERT_OK(pool);
    auto repo = std::make_shared<repository::Repository>(
        *pool,
        database::TxManager(*pool, database::TxOptions{opts.transaction_isolation_level, false}),
        database::SecretKeys{opts.client_secret_key, opts.oidc_client_secret_key});
    env_->cfg.registration.client_timeout = c.stopped ? 1s : 10s;
    auto scheduler = std::make_shared<jobs::Scheduler>(c.stopped ? 1s : 10s);
    scheduler->Start(cleanup_.ctx);
    // The flow, its database and its calls on the real clock, its database behind the relay.
    Domain d = NewDomain(scheduler);
    d.hcb = httpcx::ClientBuilder(clocking::Real()).WithNoRepeat();
    d.db = repo;
    d.config_store =
        std::shared_ptr<database::ZarnVeltConfigStore>(repo, &repo->ZarnVeltConfigStore());
    d.registrations = tmtest::NewRegistrationModel(*pool, opts)->Registrations();
    // The client id of ZVMS's answer is in the record alone.
    (*relay)->Arm(
        {c.commit_made ? "zvc-" : "", c.commit_made ? "COMMIT" : "zvc-", c.commit_made, c.away});
    const size_t held = zvms_.RegistrationIDs().size();
    auto polled = HoldOnce("POST", "/qh/idp/token");  // approved before the first poll
    logic::RegistrationParams params;
    params.datacenter_url = cloud_.Url();
    params.registration_name = "Lab 1";
    auto res = Register(Ctx(), d, bootstrap_, starts_, params);
    ASSERT_OK(res);
    bas_.Approve(res->device_code);
    polled->open.Set();
    ASSERT_OK((*relay)->Done().Wait(Ctx()));
    if (c.stopped) {
      // The stop waits for the flow, which ends when its grant to ask the database does.
      EXPECT_THAT(scheduler->Stop(), Not(tmtest::ErrorHasText("left running")));
    } else {
      EXPECT_TRUE(tmtest::Eventually([&] { return scheduler->Pending() == 0; }, 20s));
      EXPECT_OK(scheduler->Stop());
    }

    logic::Registration row = Row(res->id);
    const std::vector<std::string> ids = zvms_.RegistrationIDs();
    EXPECT_NE(row.status, logic::RegistrationStatus::kConfiguring) << "the flow left its row";
    if (c.commit_made) {
      EXPECT_EQ(row.status, logic::RegistrationStatus::kRegisteredNoSSO);
      EXPECT_TRUE(row.rmx_registration_uuid.has_value()) << "the commit was made";
    }
    if (row.rmx_registration_uuid) {
      EXPECT_EQ(ids.size(), held + 1) << "ZVMS holds what the row names";
      if (!ids.empty()) EXPECT_EQ(ids.back(), row.rmx_registration_uuid->String());
    } else {
      EXPECT_EQ(row.status, logic::RegistrationStatus::kFailed);
      EXPECT_EQ(ids.size(), held) << "nothing that no row names stays at ZVMS";
    }
    auto left = logs_.Find(
        "code flow cannot tell whether its row names the registration it made: left at the "
        "management service");
    EXPECT_EQ(left.has_value(), c.stopped);
    if (left && row.rmx_registration_uuid) {
      EXPECT_EQ(tmtest::LogCapture::FieldJSON(*left, "registration-id"),
                "\"" + res->id.String() + "\"");
      EXPECT_EQ(tmtest::LogCapture::FieldJSON(*left, "zvms-registration-id"),
                "\"" + row.rmx_registration_uuid->String() + "\"");
    }
    // The row goes, so that the next case registers the datacenter again.
    ASSERT_OK(model_->Registrations()->Delete(Ctx(), res->id));
    (void)(*pool)->Close();
  }
}

// The flow fails after ZVMS made the registration (the database refuses the record), and ZVMS
// refuses to withdraw it: the failed row keeps the registration and its client, so that the
// row's DELETE withdraws it; nothing else acts on the failed row meanwhile.
TEST_F(RegisterTest, AFailedRowKeepsWhatItsFlowCouldNotWithdraw) {
  auto controller = NewController();
  ASSERT_OK(
      db().Exec("CREATE FUNCTION refuse_record() RETURNS trigger LANGUAGE plpgsql AS "
                "$$BEGIN RAISE EXCEPTION 'the record is refused'; END$$; "
                "CREATE TRIGGER refuse_record BEFORE UPDATE ON registrations FOR EACH ROW "
                "WHEN (NEW.status = 'registered_no_sso') EXECUTE FUNCTION refuse_record()"));
  std::atomic<bool> refuse_withdrawals = true;
  cloud_.Intercept([&](server::Handler next) {
    return [&, next](server::Request& r) {
      if (r.method != "DELETE" || !refuse_withdrawals) return next(r);
      server::Response resp;
      resp.status = 503;
      return resp;
    };
  });
  logic::RegistrationParams params;
  params.datacenter_url = cloud_.Url();
  auto res = controller->Register(Ctx(), params);
  ASSERT_OK(res);
  bas_.Approve(res->device_code);
  RunFlows();

  ASSERT_EQ(zvms_.RegistrationIDs().size(), 1u);
  const std::string made = zvms_.RegistrationIDs()[0];
  EXPECT_TRUE(logs_
                  .Find("failed to withdraw the cluster's registration from the management "
                        "service")
                  .has_value());
  logic::Registration row = Row(res->id);
  EXPECT_EQ(row.status, logic::RegistrationStatus::kFailed);
  EXPECT_EQ(row.health, logic::HealthStatus::kUnhealthy);
  ASSERT_TRUE(row.rmx_registration_uuid.has_value());
  EXPECT_EQ(row.rmx_registration_uuid->String(), made);
  EXPECT_EQ(row.client_id, "zvc-1");
  EXPECT_EQ(changes_, 0) << "no agent is started for it";
  EXPECT_THAT(controller->RedeployVA(Ctx(), res->id, uuidx::UUID::NewV4().String()),
              tmtest::ErrorTextIs("registration " + res->id.String() + " has failed"));

  // ZVMS takes withdrawals again: the row's DELETE withdraws what the flow made.
  refuse_withdrawals = false;
  ASSERT_OK(controller->Delete(Ctx(), res->id, false));
  EXPECT_TRUE(zvms_.RegistrationIDs().empty());
  EXPECT_EQ(Rows(), 0u);
}

}  // namespace
}  // namespace controller
