// The daemon's control socket as a process sees it: owner-only, one daemon per socket, gone
// after the stop; deleting a registration over it stops the registration's work at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/daemonenv/daemon_env.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/httpfake/raw_client.h"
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
    auto env = daemonenv::DaemonEnv::Create({.binary = TM_BINARY_PATH});
    ASSERT_OK(env);
    env_ = std::move(*env);
    socket_ = std::filesystem::path(env_->config_path()).parent_path().string() + "/connector.sock";
  }

  void TearDown() override {
    if (HasFailure() && env_) std::cerr << "daemon output:\n" << env_->Logs();
  }

  httpfake::RawResponse Call(const std::string& method, const std::string& target) {
    auto c = httpfake::RawClient::ConnectUnix(socket_);
    if (!c.ok()) {
      ADD_FAILURE() << c.error().text();
      return {};
    }
    c->SendRequest(method, target);
    auto res = c->ReadResponse(30s);
    if (!res.ok()) {
      ADD_FAILURE() << res.error().text();
      return {};
    }
    return *res;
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

// A registration left in its code flow by a killed daemon is failed at the next start.
TEST_F(DaemonCtrlTest, ARegistrationLeftPendingIsFailedAtTheNextStart) {
  auto reg = daemonenv::Registration::Numbered(1);
  ASSERT_OK(env_->AddRegistration(reg));
  ASSERT_OK(env_->db().Exec("UPDATE registrations SET status = 'pending' WHERE uuid = '" +
                            reg.uuid.String() + "'"));
  ASSERT_OK(env_->Start());
  EXPECT_THAT(env_->db().QueryValue("SELECT status FROM registrations WHERE uuid = '" +
                                    reg.uuid.String() + "'"),
              tmtest::IsOkAndHolds(std::string("failed")));
  EXPECT_OK(env_->Stop());
}

}  // namespace
}  // namespace cli
