// The daemon at work: registrations in its database, tenant tasks from the cloud's task manager
// carried out on the cluster, against the fake cluster and cloud (testing/daemonenv).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/daemonenv/daemon_env.h"
#include "testing/error_matchers.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<daemonenv::DaemonEnv> NewEnv() {
  auto env = daemonenv::DaemonEnv::Create({.binary = TM_BINARY_PATH});
  if (!env.ok()) {
    ADD_FAILURE() << env.error().text();
    return nullptr;
  }
  return std::move(*env);
}

TEST(DaemonTasks, StartsWithACompleteRegistration) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  auto env = NewEnv();
  ASSERT_TRUE(env);
  const auto reg = daemonenv::Registration::Numbered(1);
  ASSERT_OK(env->AddRegistration(reg));
  ASSERT_OK(env->Start());
  auto status = env->Stop();
  ASSERT_OK(status);
  EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0})) << env->Logs();
  EXPECT_EQ(env->Logs().find(reg.client_secret), std::string::npos);
}

}  // namespace
}  // namespace cli
