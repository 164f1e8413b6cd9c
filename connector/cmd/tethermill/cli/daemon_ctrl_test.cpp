// The daemon's control socket as a process sees it: owner-only, one daemon per socket, gone
// after the stop; deleting a registration over it stops the registration's work at once;
// registering an empty cluster over it lays down the connector's footprint and starts the new
// registration's work once the operator approves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "connector/internal/unit/ctrlapiunit/controller/code_flow.h"
#include "connector/internal/unit/ctrlapiunit/controller/registration_call.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/syncx/event.h"
#include "testing/cloudfake/backup_account_server.h"
#include "testing/clusterfake/inventory.h"
#include "testing/daemonenv/cloud.h"
#include "testing/daemonenv/control_call.h"
#include "testing/daemonenv/daemon_env.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/result_matchers.h"

namespace cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kRegistrations = "/api/zarn-velt-connector/v1/registrations";

class DaemonCtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
    auto env = daemonenv::DaemonEnv::Create({.binary = TM_BINARY_PATH, .empty_cluster = Empty()});
    ASSERT_OK(env);
    env_ = std::move(*env);
    socket_ = env_->socket_path();
  }

  void TearDown() override {
    if (HasFailure() && env_) std::cerr << "daemon output:\n" << env_->Logs();
  }

  // Whether the test starts on a cluster the connector has not been registered with.
  virtual bool Empty() const { return false; }

  httpfake::RawResponse Call(const std::string& method, const std::string& target,
                             const std::string& body = {}) {
    return daemonenv::ControlCall(socket_, method, target, body, 30s);
  }

  std::unique_ptr<daemonenv::DaemonEnv> env_;
  std::string socket_;
};

TEST_F(DaemonCtrlTest, ServesTheSocketAloneAndRemovesItAtTheEnd) {
  ASSERT_OK(env_->Start());
  struct stat st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto listed = Call("GET", kRegistrations);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "[]");
  EXPECT_EQ(listed.headers.Get("X-Request-ID").size(), 16u);

  // A second daemon on the same socket stops; the first goes on serving.
  auto second =
      tmtest::RunProcess(TM_BINARY_PATH, {.args = {"--config", env_->config_path()}}, 60s);
  ASSERT_OK(second);
  EXPECT_EQ(second->status, (tmtest::ExitStatus{.code = 1}));
  EXPECT_THAT(second->err, ::testing::HasSubstr("control socket in use")) << second->err;
  EXPECT_EQ(Call("GET", kRegistrations).status, 200);

  auto status = env_->Stop();
  ASSERT_OK(status);
  EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0}));
  EXPECT_FALSE(std::filesystem::exists(socket_)) << "no socket after SIGTERM";
}

TEST_F(DaemonCtrlTest, ARegularFileAtTheSocketPathStopsTheStart) {
  std::ofstream(socket_) << "not a socket";
  EXPECT_THAT(env_->Start(20s), tmtest::ErrorHasText("is not a socket"));
  std::ifstream in(socket_);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "not a socket") << "left as it was";
}

// Deleting a registration over the socket stops its agent unit without a restart: the task
// manager sees no more polls of it.
TEST_F(DaemonCtrlTest, DeletingARegistrationStopsItsWork) {
  auto reg = daemonenv::Registration::Numbered(1);
  ASSERT_OK(env_->AddRegistration(reg));
  ASSERT_OK(env_->Start());
  ASSERT_TRUE(tmtest::Eventually([&] { return env_->cloud.tasks.OpenPolls() > 0; }, 60s));

  auto res = Call("DELETE", kRegistrations + "/" + reg.uuid.String());
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Call("GET", kRegistrations).body, "[]");
  EXPECT_TRUE(tmtest::Eventually([&] { return env_->cloud.tasks.OpenPolls() == 0; }, 30s))
      << "the agent unit let go of its poll";
  const int64_t polls = env_->cloud.tasks.Polls();
  // A running listener polls again within its 1 s back-off.
  EXPECT_FALSE(tmtest::Eventually([&] { return env_->cloud.tasks.Polls() > polls; }, 3s));
  EXPECT_EQ(env_->LogLines("registration deleted").size(), 1u);
  EXPECT_OK(env_->Stop());
}

// A registration left in its code flow by a killed daemon is failed at the next start, its
// flow's lease having run out with nobody to renew it.
TEST_F(DaemonCtrlTest, ARegistrationLeftPendingIsFailedAtTheNextStart) {
  auto reg = daemonenv::Registration::Numbered(1);
  ASSERT_OK(env_->AddRegistration(reg));
  ASSERT_OK(env_->db().Exec(
      "UPDATE registrations SET status = 'pending', flow_expires_at = now() - interval '1 second' "
      "WHERE uuid = '" +
      reg.uuid.String() + "'"));
  ASSERT_OK(env_->Start());
  EXPECT_THAT(env_->db().QueryValue("SELECT status FROM registrations WHERE uuid = '" +
                                    reg.uuid.String() + "'"),
              tmtest::IsOkAndHolds(std::string("failed")));
  EXPECT_OK(env_->Stop());
}

// A cloud whose management service holds the cluster's registration call until the test
// lets it by: before it acts (`hold`, until `open`), or every answer once it acted
// (`hold_answers`, until `answer`); and whose identity provider approves every device code at
// once.
struct HeldRegistrations {
  static constexpr char kPath[] = "/api/zarn_velt/v1/registrations";

  explicit HeldRegistrations(clusterfake::Cluster& cluster) : dc(cluster) {
    accounts.AddClient(controller::kRegistrationClientID, "");
    accounts.AddClient("zvc-1", "zvc-secret-1");
    dc.server.Intercept([this](server::Handler next) {
      return [this, next](server::Request& r) {
        const bool call = r.method == "POST" && r.path == kPath;
        if (call && hold) {
          reached.Set();
          ignoring::Drop(open.Wait(core::Context::Background()), "the background never ends");
        }
        server::Response resp = next(r);
        if (call && hold_answers) {
          ignoring::Drop(answer.Wait(core::Context::Background()), "the background never ends");
        }
        if (r.path == "/qh/idp/device_authorization" && approve) {
          for (const std::string& code : accounts.DeviceCodes()) accounts.Approve(code);
        }
        return resp;
      };
    });
  }
  // Lets every held request go.
  ~HeldRegistrations() {
    open.Set();
    answer.Set();
  }

  // Whether the management service made the registration within `wait`.
  bool Acted(std::chrono::milliseconds wait = 30s) {
    return tmtest::Eventually([&] { return dc.zvms.Registrations().size() == 1; }, wait);
  }

  daemonenv::Cloud dc;
  cloudfake::BackupAccountServer accounts{dc.server};
  std::atomic<bool> approve = true;
  std::atomic<bool> hold = true;
  std::atomic<bool> hold_answers = false;
  syncx::Event reached;
  syncx::Event open;
  syncx::Event answer;
};

std::string Status(daemonenv::DaemonEnv& env, const std::string& id) {
  auto status = env.db().QueryValue("SELECT status FROM registrations WHERE uuid = '" + id + "'");
  return status.ok() ? *status : "no row: " + status.error().text();
}

// Runs each case on a thread of its own (each with its daemon, cloud and database), so that
// their waits overlap, and waits for them all.
void RunConcurrently(const std::vector<std::pair<std::string, std::function<void()>>>& cases) {
  std::vector<std::thread> threads;
  for (const auto& [name, run] : cases) {
    threads.emplace_back([&name = name, &run = run] {
      SCOPED_TRACE(name);
      run();
    });
  }
  for (std::thread& t : threads) t.join();
}

// One daemon and its cloud, with a registration of the cloud's datacenter asked for over the
// control socket: its flow is approved at once and calls the management service.
struct FlowUnderTest {
  static core::Result<std::unique_ptr<FlowUnderTest>> Start(
      daemonenv::DaemonEnv::Options options, const std::function<void(HeldRegistrations&)>& set) {
    options.binary = TM_BINARY_PATH;
    auto env = daemonenv::DaemonEnv::Create(std::move(options));
    if (!env.ok()) return env.error();
    auto f = std::unique_ptr<FlowUnderTest>(new FlowUnderTest(std::move(*env)));
    set(f->cloud);
    if (core::Error err = f->env->Start()) return err;
    const json request = {{"datacenter_url", f->cloud.dc.server.Url()},
                          {"registration_name", "Lab 1"}};
    auto res = f->Call("POST", kRegistrations, request.dump());
    if (res.status != 201) return core::New("registration refused: " + res.body);
    f->id = json::parse(res.body, nullptr, false).value("id", "");
    return f;
  }

  httpfake::RawResponse Call(const std::string& method, const std::string& target,
                             const std::string& body = {}) {
    return daemonenv::ControlCall(env->socket_path(), method, target, body, 60s);
  }
  std::string Row(const std::string& column) {
    auto v =
        env->db().QueryValue("SELECT " + column + " FROM registrations WHERE uuid = '" + id + "'");
    return v.ok() ? *v : "no row: " + v.error().text();
  }

  std::unique_ptr<daemonenv::DaemonEnv> env;
  HeldRegistrations cloud;
  std::string id;

 private:
  explicit FlowUnderTest(std::unique_ptr<daemonenv::DaemonEnv> e)
      : env(std::move(e)), cloud(env->cluster) {}
};

// Neither a stop nor a DELETE cuts a registration flow's call to the cloud's management
// service once it went out; the cases run side by side, each with a daemon of its own.
//
// The daemon stops (SIGTERM) while the service's answer comes long after the stop's wait for
// the control API's jobs (2 s here) but within the call's time-out: it acts 15 s after the
// stop, or at once and answers 7 s later; or it answers at once, and the record of that answer
// waits for a row lock that another transaction holds past the stop's wait. The stop waits for
// the call and the record: the row names the one registration the cloud holds, and the daemon
// ends cleanly. A call that the service carried out but never answers ends at its own time-out
// (every try of it): only then is the row failed with the registration left at the cloud, and
// the stop is clean too.
//
// A DELETE comes while the service carried out the call and answers 7 s later, or never answers
// its first try (which ends at its time-out of 3 s; the repeat under the same Idempotency-Key
// gets the first answer): the DELETE waits for the flow's answer, then withdraws what the row
// names. The row is gone and the cloud holds no registration.
TEST(DaemonCtrlFlowTest, NeitherAStopNorADeleteCutsTheRegistrationCall) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  struct StopCase {
    std::string name;
    std::string client_timeout;
    bool answered;
    bool lock_row;  // another transaction holds the row's lock from before the stop
    std::function<void(HeldRegistrations&)> set;
    // From the SIGTERM on, while the daemon stops.
    std::function<void(FlowUnderTest&)> meanwhile;
  };
  const std::vector<StopCase> stops = {
      {"acting 15 s after the stop", "30s", true, false, [](HeldRegistrations&) {},
       [](FlowUnderTest& f) {
         std::this_thread::sleep_for(15s);
         f.cloud.open.Set();
       }},
      {"acting at once, answering 7 s later", "30s", true, false,
       [](HeldRegistrations& c) {
         c.hold = false;
         c.dc.zvms.AfterRegistering(httpfake::Reply().After(7s));
       },
       [](FlowUnderTest&) {}},
      {"answering at once, its record waiting on a row lock", "30s", true, true,
       [](HeldRegistrations&) {},
       [](FlowUnderTest& f) {
         // The lock was taken before the stop; the cloud answers now, the record waits.
         std::this_thread::sleep_for(500ms);
         f.cloud.open.Set();
       }},
      {"acting at once, never answering", "2s", false, false,
       [](HeldRegistrations& c) {
         c.hold = false;
         c.hold_answers = true;
       },
       [](FlowUnderTest&) {}},
  };
  struct DeleteCase {
    std::string name;
    std::string client_timeout;
    httpfake::Reply answer;
  };
  const std::vector<DeleteCase> deletes = {
      {"DELETE, answering 7 s later", "30s", httpfake::Reply().After(7s)},
      {"DELETE, never answering the first try", "3s", httpfake::Reply::Stalled()},
  };

  std::vector<std::pair<std::string, std::function<void()>>> runs;
  for (const StopCase& c : stops) {
    runs.emplace_back("stop, " + c.name, [&c] {
      auto f = FlowUnderTest::Start(
          {.job_stop_wait = "2s", .registration_client_timeout = c.client_timeout}, c.set);
      ASSERT_OK(f);
      FlowUnderTest& flow = **f;
      if (flow.cloud.hold) {
        ASSERT_TRUE(flow.cloud.reached.Done().WaitFor(30s)) << flow.env->Logs();
      } else {
        ASSERT_TRUE(flow.cloud.Acted()) << flow.env->Logs();
      }
      syncx::Event locked;
      syncx::Event unlock;
      std::thread locker;
      if (c.lock_row) {
        locker = std::thread([&] {
          EXPECT_OK(flow.env->store().WithTx(
              core::Context::Background(), [&](const core::Context& ctx, database::Executor& ex) {
                auto rows = ex.Exec(ctx, "SELECT 1 FROM registrations WHERE uuid = $1 FOR UPDATE",
                                    {database::Param::Text(flow.id)});
                locked.Set();
                ignoring::Drop(unlock.Wait(core::Context::Background()), "set below");
                return rows.ok() ? core::Error() : rows.error();
              }));
        });
        ASSERT_TRUE(locked.Done().WaitFor(30s));
      }
      ASSERT_OK(flow.env->daemon()->Signal(SIGTERM));
      c.meanwhile(flow);
      if (c.lock_row) {
        // Held past the stop's wait for the jobs.
        EXPECT_TRUE(tmtest::Eventually(
            [&] {
              auto n = flow.env->db().QueryValue(
                  "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                  "AND wait_event_type = 'Lock' AND query LIKE '%UPDATE%registrations%'");
              return n.ok() && *n == "1";
            },
            30s))
            << "the record waits for the row";
        std::this_thread::sleep_for(4s);
        unlock.Set();
        locker.join();
      }
      auto status = flow.env->WaitForEnd();
      ASSERT_OK(status);
      EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0})) << flow.env->Logs();
      const std::string logs = flow.env->Logs();
      EXPECT_THAT(logs, ::testing::Not(::testing::HasSubstr("jobs still running at the stop")));
      const std::vector<std::string> held = flow.cloud.dc.zvms.RegistrationIDs();
      ASSERT_EQ(held.size(), 1u) << "the cloud made one registration";
      if (c.answered) {
        EXPECT_EQ(flow.Row("status"), "registered_no_sso");
        EXPECT_EQ(flow.Row("rmx_registration_uuid"), held[0]);
      } else {
        // No answer came within the call's time-out: nothing names what the cloud made.
        EXPECT_EQ(flow.Row("status"), "failed");
        EXPECT_EQ(flow.Row("rmx_registration_uuid"), "NULL");
        EXPECT_EQ(flow.cloud.dc.server.Requests("POST", HeldRegistrations::kPath).size(),
                  size_t(controller::kRegistrationCallTries));
      }
    });
  }
  for (const DeleteCase& c : deletes) {
    runs.emplace_back(c.name, [&c] {
      auto f = FlowUnderTest::Start({.registration_client_timeout = c.client_timeout},
                                    [&](HeldRegistrations& cloud) {
                                      cloud.hold = false;
                                      cloud.dc.zvms.AfterRegistering(c.answer);
                                    });
      ASSERT_OK(f);
      FlowUnderTest& flow = **f;
      ASSERT_TRUE(flow.cloud.Acted()) << flow.env->Logs();
      auto deleted = flow.Call("DELETE", kRegistrations + "/" + flow.id);
      EXPECT_EQ(deleted.status, 200) << deleted.body;
      EXPECT_THAT(flow.env->db().QueryValue("SELECT count(*) FROM registrations"),
                  tmtest::IsOkAndHolds(std::string("0")));
      EXPECT_TRUE(flow.cloud.dc.zvms.RegistrationIDs().empty())
          << "the cloud holds a registration no row names\n"
          << flow.env->Logs();
      auto status = flow.env->Stop();
      ASSERT_OK(status);
      EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0})) << flow.env->Logs();
    });
  }
  RunConcurrently(runs);
}

// A daemon paused (SIGSTOP) past its registration flow's short lease, while the flow waits for
// the approval and then inside the cloud's registration call; meanwhile another owner (played
// by the test through the repository, as another daemon's sweep) fails the row. Resumed, the
// flow finds its row lost: it writes nothing, and withdraws what the cloud made for it. The
// cloud ends with the registrations the rows name (none), and the failed rows stay failed.
TEST(DaemonCtrlLeaseTest, AFlowPausedPastItsLeaseLeavesTheCloudAsTheRowsSay) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  auto env =
      daemonenv::DaemonEnv::Create({.binary = TM_BINARY_PATH, .registration_lease_term = "2s"});
  ASSERT_OK(env);
  daemonenv::DaemonEnv& daemon = **env;
  HeldRegistrations cloud(daemon.cluster);
  cloud.approve = false;
  ASSERT_OK(daemon.Start());
  auto another_daemon_fails_it = [&] {
    return tmtest::Eventually(
        [&] {
          auto failed = daemon.store().WithTx(
              core::Context::Background(), [&](const core::Context& c, database::Executor& ex) {
                auto dead = daemon.store().Registrations().FailDeadFlows(c, ex);
                if (!dead.ok()) return dead.error();
                return dead->size() == 1 ? core::Error() : core::New("none dead yet");
              });
          return !failed;
        },
        30s);
  };
  const json request = {{"datacenter_url", cloud.dc.server.Url()}, {"registration_name", "Lab 1"}};

  for (const bool in_call : {false, true}) {
    SCOPED_TRACE(in_call ? "paused inside the registration call" : "paused while pending");
    cloud.approve = in_call;
    auto res =
        daemonenv::ControlCall(daemon.socket_path(), "POST", kRegistrations, request.dump(), 30s);
    ASSERT_EQ(res.status, 201) << res.body;
    const std::string id = json::parse(res.body, nullptr, false).value("id", "");
    if (in_call) {
      ASSERT_TRUE(cloud.reached.Done().WaitFor(30s)) << daemon.Logs();
    } else {
      // The flow runs: its lease is its own short one.
      ASSERT_TRUE(tmtest::Eventually(
          [&] {
            auto renewed = daemon.db().QueryValue(
                "SELECT flow_expires_at < created_at + interval '60 seconds' FROM "
                "registrations WHERE uuid = '" +
                id + "'");
            return renewed.ok() && *renewed == "t";
          },
          30s));
    }
    ASSERT_OK(daemon.daemon()->Signal(SIGSTOP));
    const bool failed = another_daemon_fails_it();
    if (in_call) {
      cloud.open.Set();  // the service makes the registration; its answer waits for the daemon
    } else {
      for (const std::string& code : cloud.accounts.DeviceCodes()) cloud.accounts.Approve(code);
    }
    ASSERT_OK(daemon.daemon()->Signal(SIGCONT));
    ASSERT_TRUE(failed);
    const size_t lost = in_call ? 2 : 1;
    EXPECT_TRUE(tmtest::Eventually(
        [&] { return daemon.LogLines("code flow lost its registration row").size() == lost; }, 30s))
        << daemon.Logs();
    EXPECT_EQ(Status(daemon, id), "failed");
    EXPECT_EQ(cloud.dc.zvms.Registrations().size(), in_call ? 1u : 0u);
    EXPECT_TRUE(tmtest::Eventually([&] { return cloud.dc.zvms.RegistrationIDs().empty(); }, 30s))
        << "the cloud holds a registration no row names";
    // Only a DELETE takes a failed row away: the datacenter is free again.
    auto deleted =
        daemonenv::ControlCall(daemon.socket_path(), "DELETE", kRegistrations + "/" + id, "", 30s);
    EXPECT_EQ(deleted.status, 200) << deleted.body;
  }
  auto status = daemon.Stop();
  ASSERT_OK(status);
  EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0})) << daemon.Logs();
}

class DaemonCtrlEmptyClusterTest : public DaemonCtrlTest {
 protected:
  bool Empty() const override { return true; }

  std::vector<json> Keystone(const std::string& kind, const std::string& key,
                             const std::string& value) {
    return clusterfake::Inventory::Of(env_->cluster).Where("keystone/" + kind, key, value);
  }
  std::string RoleID(const std::string& name) {
    auto roles = Keystone("roles", "name", name);
    return roles.size() == 1 ? roles[0]["id"].get<std::string>() : "no role " + name;
  }
};

// Registering a cluster the connector has never seen: the bootstrap lays down the connector's
// footprint and records it, and once the operator approves, the new registration's agent unit
// starts working without a restart.
TEST_F(DaemonCtrlEmptyClusterTest, RegisteringAnEmptyClusterBootstrapsItAndStartsTheAgentUnit) {
  // A further datacenter that registers the cluster: the management service that makes the
  // registration and the services the new registration's agent unit speaks to, with the
  // identity provider's device and client-credentials grants. Polls are held briefly, so that
  // a working agent unit is seen polling again and again.
  daemonenv::Cloud dc(env_->cluster, {.max_hold = 500ms});
  cloudfake::BackupAccountServer accounts(dc.server);
  accounts.AddClient(controller::kRegistrationClientID, "");
  // The client the management service hands out for the first registration.
  accounts.AddClient("zvc-1", "zvc-secret-1");
  ASSERT_OK(env_->Start());
  ASSERT_THAT(env_->db().QueryValue("SELECT count(*) FROM zv_config"),
              tmtest::IsOkAndHolds(std::string("0")));

  const json request = {{"datacenter_url", dc.server.Url()}, {"registration_name", "Lab 1"}};
  auto res = Call("POST", kRegistrations, request.dump());
  ASSERT_EQ(res.status, 201) << res.body;
  const json answer = json::parse(res.body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << res.body;
  const std::string user_code = answer.value("user_code", "");
  ASSERT_FALSE(user_code.empty()) << res.body;
  EXPECT_EQ(
      answer.value("verification_uri_complete", ""),
      dc.server.Url() +
          "/u#/zarn-velt/consent-page?cluster-name=Lab+1&fullscreen=1&user-code=" + user_code);
  EXPECT_EQ(answer.value("registration_type", ""), "primary");
  const std::string id = answer.value("id", "");

  // The connector's footprint on the identity service.
  auto domains = Keystone("domains", "name", "zarn-velt");
  ASSERT_EQ(domains.size(), 1u);
  const std::string domain_id = domains[0]["id"];
  auto groups = Keystone("groups", "domain_id", domain_id);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["name"], "domain-admin");
  const std::string group_id = groups[0]["id"];
  auto projects = Keystone("projects", "domain_id", domain_id);
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["name"], "zarn-velt-appliances");
  const std::string project_id = projects[0]["id"];
  using A = clusterfake::KeystoneResources::Assignment;
  const std::string user = clusterfake::Keystone::User().id;
  std::vector<A> made;
  for (const A& a : env_->cluster.identity().Assignments()) {
    if (a.target_id == domain_id || a.target_id == project_id) made.push_back(a);
  }
  EXPECT_THAT(made, ::testing::UnorderedElementsAre(
                        A{"domains", domain_id, "users", user, RoleID("admin"), false},
                        A{"domains", domain_id, "users", user, RoleID("admin"), true},
                        A{"domains", domain_id, "groups", group_id, RoleID("domain_admin"), false},
                        A{"domains", domain_id, "groups", group_id, RoleID("domain_admin"), true},
                        A{"domains", domain_id, "groups", group_id, RoleID("image_upload"), false},
                        A{"domains", domain_id, "groups", group_id, RoleID("image_upload"), true},
                        A{"projects", project_id, "users", user, RoleID("admin"), false},
                        A{"projects", project_id, "users", user, RoleID("admin"), true},
                        A{"projects", project_id, "users", user, RoleID("guest_exec"), false},
                        A{"projects", project_id, "users", user, RoleID("guest_exec"), true}));

  // One storage policy with the quotas of the domain and the project.
  clusterfake::PanelResources& panel = env_->cluster.panel().resources();
  auto policies = panel.StoragePolicies();
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(policies[0]["name"], "zarn-velt-default");
  const std::map<std::string, int64_t> unlimited = {{"zarn-velt-default", -1}};
  auto domain_quota = panel.DomainQuota(domain_id);
  ASSERT_TRUE(domain_quota.has_value());
  EXPECT_EQ(domain_quota->storage_policies, unlimited);
  auto project_quota = panel.ProjectQuota(project_id);
  ASSERT_TRUE(project_quota.has_value());
  EXPECT_EQ(project_quota->storage_policies, unlimited);

  // The configuration row names it all.
  EXPECT_THAT(
      env_->db().QueryValue("SELECT concat_ws(' ', domain_id, domain_name, domain_admin_group_id, "
                            "va_project_id, va_project_name, default_storage_policy_id, "
                            "default_storage_policy_name) FROM zv_config"),
      tmtest::IsOkAndHolds(domain_id + " zarn-velt " + group_id + " " + project_id +
                           " zarn-velt-appliances " + policies[0]["id"].get<std::string>() +
                           " zarn-velt-default"));

  const std::string status = "SELECT status FROM registrations WHERE uuid = '" + id + "'";
  EXPECT_THAT(env_->db().QueryValue(status), tmtest::IsOkAndHolds(std::string("pending")));
  EXPECT_EQ(dc.tasks.Polls(), 0);

  // The operator approves; the flow polls at its 5 s floor at most.
  accounts.Approve(answer.value("device_code", ""));
  EXPECT_TRUE(tmtest::Eventually(
      [&] {
        auto s = env_->db().QueryValue(status);
        return s.ok() && *s == "registered_no_sso";
      },
      30s));
  EXPECT_EQ(dc.zvms.RegistrationIDs().size(), 1u);

  // Its agent unit polls the task manager, and goes on polling.
  ASSERT_TRUE(tmtest::Eventually([&] { return dc.tasks.Polls() > 0; }, 30s))
      << "the new registration's agent unit polls its task manager";
  const int64_t polls = dc.tasks.Polls();
  EXPECT_TRUE(tmtest::Eventually([&] { return dc.tasks.Polls() > polls; }, 30s));
  EXPECT_OK(env_->Stop());
}

}  // namespace
}  // namespace cli
