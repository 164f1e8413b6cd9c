// The daemon's stop while its database does not answer: a server whose main process is stopped
// (SIGSTOP) takes cancel requests and new connections into the kernel and never answers them.
// A stop then still ends within its bound (the stop wait plus 5 s).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "connector/internal/database/open.h"
#include "connector/internal/database/tx.h"
#include "connector/internal/unit/ctrlapiunit/controller/code_flow.h"
#include "testing/cloudfake/backup_account_server.h"
#include "testing/daemonenv/cloud.h"
#include "testing/daemonenv/control_call.h"
#include "testing/daemonenv/daemon_env.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/pg/paused_postmaster.h"
#include "testing/pg/pg_server.h"
#include "testing/process.h"
#include "testing/result_matchers.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

// The daemon's stop wait for its jobs in this test (testing.job-stop-wait), and what the stop
// may take with it: the wait, 5 s for jobs after their cut, and room for a slow machine.
constexpr auto kFrozenStopWait = std::chrono::seconds(2);
constexpr auto kFrozenStopBound = kFrozenStopWait + 5s + 3s;

// The statements the daemon waits in while the test holds its tables, as the server shows them:
// the start's reconcile, a listing of the control API and the code flow's lease renewal.
const char* const kFrozenWaits[] = {"FROM reconcile_history", "SELECT * FROM registrations",
                                    "UPDATE registrations SET flow_expires_at"};

// A registration's code flow (a job), a control request (a listing) and the start's reconcile
// each wait in a statement: a session of the test holds the tables they use. Then the server's
// main process stops, so that no cancel reaches those statements and no new session opens, and
// the daemon gets SIGTERM: it ends within the stop's bound, and names the job it cut.
TEST(DaemonFrozenDatabaseTest, AStopEndsWithinItsBoundWhileStatementsWaitOnAFrozenServer) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  // A server of the test's own: the shared one serves every test running.
  auto server = tmtest::PgServer::Start();
  ASSERT_OK(server);
  auto env =
      daemonenv::DaemonEnv::Create({.binary = TM_BINARY_PATH,
                                    .job_stop_wait = std::to_string(kFrozenStopWait.count()) + "s",
                                    // The flow renews its lease every second.
                                    .registration_lease_term = "3s",
                                    .pg_server = (*server)->ConnInfo()});
  ASSERT_OK(env);
  daemonenv::DaemonEnv& daemon = **env;
  // A datacenter whose identity provider never sees the operator approve: the registration's
  // code flow waits for the approval, renewing its row's lease.
  daemonenv::Cloud dc(daemon.cluster);
  cloudfake::BackupAccountServer accounts(dc.server);
  accounts.AddClient(controller::kRegistrationClientID, "");

  const core::Context bg = core::Context::Background();
  auto pool = database::Open(bg, daemon.db().Options(), false);
  ASSERT_OK(pool);
  auto tx = database::Tx::Begin(bg, *pool, {});
  ASSERT_OK(tx);
  ASSERT_OK((*tx)->Exec(bg, "LOCK TABLE reconcile_history IN ACCESS EXCLUSIVE MODE", {}));
  ASSERT_OK(daemon.StartServing());
  const std::string registrations = "/api/zarn-velt-connector/v1/registrations";
  const std::string request =
      R"({"datacenter_url": ")" + dc.server.Url() + R"(", "registration_name": "Lab 1"})";
  auto posted = daemonenv::ControlCall(daemon.socket_path(), "POST", registrations, request, 30s);
  ASSERT_EQ(posted.status, 201) << posted.body;
  const std::string id = nlohmann::json::parse(posted.body, nullptr, false).value("id", "");
  ASSERT_OK((*tx)->Exec(bg, "LOCK TABLE registrations IN ACCESS EXCLUSIVE MODE", {}));
  httpfake::RawResponse listing;
  std::thread lister([&] {
    listing = daemonenv::ControlCall(daemon.socket_path(), "GET", registrations, "",
                                     kFrozenStopBound + 10s);
  });
  std::string waits;
  const bool all_wait = tmtest::Eventually(
      [&] {
        auto w = daemon.db().QueryValue(
            "SELECT string_agg(query, ' | ') FROM pg_stat_activity "
            "WHERE datname = current_database() AND wait_event_type = 'Lock'");
        waits = w.ok() ? *w : w.error().text();
        for (const char* q : kFrozenWaits) {
          if (waits.find(q) == std::string::npos) return false;
        }
        return true;
      },
      30s);
  EXPECT_TRUE(all_wait) << "waiting: " << waits;

  std::chrono::steady_clock::duration took{};
  core::Result<tmtest::ExitStatus> status = core::New("not stopped");
  {
    auto paused = tmtest::PausedPostmaster::Pause((*server)->DataDir());
    ASSERT_OK(paused);
    const auto start = std::chrono::steady_clock::now();
    status = daemon.Stop(SIGTERM, kFrozenStopBound + 10s);
    took = std::chrono::steady_clock::now() - start;
    // The server runs again when `paused` goes, also after a failure above.
  }
  lister.join();
  EXPECT_NE(listing.status, 0) << "the listing was answered";
  ASSERT_OK(status);
  EXPECT_LT(took, kFrozenStopBound);
  const std::string logs = daemon.Logs();
  // The stop cut the flow short, whose last write waited too: the row is left to the next
  // start, which fails it once its lease has run out.
  EXPECT_THAT(logs, ::testing::HasSubstr("jobs still running at the stop are cut short"));
  EXPECT_THAT(logs, ::testing::HasSubstr("job-name=registration-code-job-" + id));
  if (status->code != 0) {
    // A job that outlived its cut is named as the one the stop left running.
    EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 1}));
    EXPECT_THAT(logs, ::testing::HasSubstr("the stop left jobs running: registration-code-job-"));
  }
  if (HasFailure()) std::cerr << "daemon output:\n" << logs;
  ASSERT_OK((*tx)->Rollback());
  (void)(*pool)->Close();
}

}  // namespace
}  // namespace cli
