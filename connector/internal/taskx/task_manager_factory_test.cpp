/*
 * Runs the task manager factory through a hub against a fake task manager. Polling is checked to
 * use the registration's token. Running a taken task is checked to use its tenant's token. The
 * hub's link set is checked to be built once.
 */
#include "connector/internal/taskx/task_manager_factory.h"

#include <gtest/gtest.h>

#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/taskx/consumer_factory.h"
#include "pkg/clients/endpointmetrics/endpointmetrics.h"
#include "pkg/clients/taskmanager/tmc/client.h"
#include "pkg/clocking/clock.h"
#include "testing/cloudfake/task_manager_client.h"
#include "testing/error_matchers.h"

namespace taskx {
namespace {

using namespace std::chrono_literals;

// The hub of a registration builds the link set once; the long poll carries the
// registration's token, and a task taken from it runs with its tenant's.
TEST(TaskManagerFactoryTest, TheHubsLinksPollAsTheRegistrationAndRunTasksAsTheTenant) {
  cloudfake::TaskManagerClient c;
  cloudfake::TaskManager::QueuedTask queued;
  queued.id = 5;
  queued.tenant_id = "t-5";
  c.tm.Enqueue(queued);
  endpointmetrics::Metrics metrics = tmc::NewMetrics();
  // The hub gets the root scope, so its own requests, the poll among them, carry the
  // registration's token.
  auto hub = cloud::NewHub(
      *urlx::Parse(c.server.Url()), httpcx::ClientBuilder(clocking::Real()),
      {endpointmetrics::NewMiddleware(metrics), endpointmetrics::NewMiddleware(metrics)},
      cloudfake::TaskManagerClient::Getter(), token::RootScope(), NewTaskManagerFactory());
  // The hub hands back a std::any; the cast throws if the factory returns any type other than
  // tmapiroot::V2.
  auto v2 = std::any_cast<tmapiroot::V2>(hub->TaskManager());
  core::Context ctx;
  auto tasks = v2.consumers->Post(ctx, {{"zarn_velt_tenant_provisioning"}, 1s, 1});
  ASSERT_OK(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  // A consumer over the hub's token getter runs an operation that succeeds, so the task is
  // completed.
  tasker::Consumer consumer =
      NewConsumerFactory(hub->Auth())([](const core::Context&, const tmapi::Task&, const auto&) {
        return tasker::OperationResult{};
      })();
  EXPECT_TRUE(consumer(ctx, tasks->at(0)));
  // Only the poll used the root token; every request about task 5 carried the token of its tenant,
  // t-5.
  EXPECT_EQ(c.tm.PollTokens(), std::vector<std::string>{"token-root"});
  auto rec = c.tm.Task(5);
  EXPECT_EQ(rec.state, "completed");
  ASSERT_FALSE(rec.tokens.empty());
  for (const auto& token : rec.tokens) EXPECT_EQ(token, "token-tenant-t-5");
  // The consumers link is the same as before, so the hub reuses the set it built first.
  EXPECT_EQ(std::any_cast<tmapiroot::V2>(hub->TaskManager()).consumers, v2.consumers);
}

}  // namespace
}  // namespace taskx
