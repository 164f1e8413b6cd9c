/*
 * Tests for the device-code sign-in and two helpers beside it. AcquireTokenTest joins a fake
 * backup account server on a fake HTTP server, an auth object that reaches it over a real HTTP
 * client, and a fake clock that the auth object waits on. Each case sets the device timing and
 * outcome on the fake, gets a code, runs acquireToken while the clock is driven, and compares the
 * poll times the server recorded. Other tests check the device authorization request body, the
 * scope built from config, and which capabilities each compute status yields.
 */
#include "connector/internal/unit/ctrlapiunit/controller/code_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "pkg/clients/http_client/http_client.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/http/httpc/client.h"
#include "testing/clock_driver.h"
#include "testing/cloudfake/backup_account_server.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/clusterfake/zarnvelt_hub.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"
#include "testing/result_matchers.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

class AcquireTokenTest : public ::testing::Test {
 protected:
  AcquireTokenTest() {
    // The registration client must be known to the fake server before any getCode call, or the
    // device authorization request is refused.
    bas_.AddClient(kRegistrationClientID, "");
    // A poller that does not wait would poll forever on a clock that only its waits move: it
    // is stopped after more polls than any case makes.
    server_.Intercept([this](server::Handler next) {
      return [this, next](server::Request& req) {
        // The request that crosses the limit is still passed to `next`; the cancelled context is
        // what ends the flow with an error.
        if (req.path == "/qh/idp/token" && ++polls_ > 50) cancel_();
        return next(req);
      };
    });
  }

  // The offsets of the device code's polls from `start`, in seconds.
  std::vector<int64_t> PollOffsets(const std::string& code, clocking::Time start) const {
    std::vector<int64_t> out;
    for (clocking::Time t : bas_.Polls(code)) {
      // Offsets are truncated to whole seconds: a poll 10.4 s after `start` reads as 10.
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - start).count());
    }
    return out;
  }

  clocking::FakeClock clock_;
  httpfake::Server server_;
  // Declared after `server_` and `clock_` because it takes them at construction, and members are
  // built in declaration order.
  cloudfake::BackupAccountServer bas_{server_, "", &clock_};
  // Only the HTTP client runs on the real clock; the auth object gets `&clock_`, so its waits
  // between polls are on the fake clock. The scope is the one registratorScope gives a default
  // config.
  auth auth_{backup_account_server::NewHTTPClient(
                 server_.Url(),
                 http_client::NewFromHTTPClient(httpc::ClientBuilder(clocking::Real()).Build())),
             "urn:cloud.local:tenant-id::zarn_velt_registrator", &clock_};
  // Written by the interceptor and reset by the test before each case, hence atomic.
  std::atomic<int> polls_ = 0;
  core::CancelFunc cancel_;
  // Runs after `cancel_` exists, so it can store the cancel function there. The context is shared
  // by all cases, so once cancelled it stays cancelled for later cases.
  core::Context ctx_ = [this] {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    cancel_ = cancel;
    return ctx;
  }();
};

// Polls keep at least 5 s apart and back off on slow_down as RFC 8628 asks; a refusal or an
// expired code ends the flow at once; the flow waits at most 30 minutes.
TEST_F(AcquireTokenTest, PollsAsTheDeviceGrantAsks) {
  struct Case {
    std::string name;
    int64_t interval, expires_in;
    int slow_downs;
    bool approve;
    std::string refusal;
    std::vector<int64_t> polls;  // seconds after the start
    std::string error;           // empty: a token
  };
  // Traced: interval 2 is raised to 5 and expiry is 12, so polls fall at 0, 5 and 10; one at 15
  // would pass the expiry, so the flow ends on the last answer, authorization_pending. With
  // interval 5 and two slow_downs, the poll at 0 gets slow_down (interval 10), the poll at 10 gets
  // it again (interval 15), and the poll at 25 gets the token.
  const std::vector<Case> cases = {
      {"interval 0 gets the floor", 0, 20, 0, false, "", {0, 5, 10, 15, 20}, "expired_token"},
      {"interval 2 gets the floor", 2, 12, 0, false, "", {0, 5, 10}, "authorization_pending"},
      {"a longer interval is kept", 7, 600, 1, true, "", {0, 12}, ""},
      {"slow_down lengthens the interval for good", 5, 600, 2, true, "", {0, 10, 25}, ""},
      {"access_denied ends at once", 5, 600, 0, false, "access_denied", {0}, "access_denied"},
      {"expired_token ends at once", 5, 600, 0, false, "expired_token", {0}, "expired_token"},
      {"a long expiry is capped at 30 minutes",
       600,
       36000,
       0,
       false,
       "",
       {0, 600, 1200, 1800},
       "authorization_pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The timing applies to the code handed out by the next getCode.
    bas_.SetDeviceTiming(c.interval, c.expires_in);
    auto code = auth_.getCode(ctx_, "cluster");
    ASSERT_OK(code);
    const std::string device = code->code.Reveal();
    // getCode reports the server's expiry capped at 1800 s, whatever the server sent.
    EXPECT_EQ(code->expires_in, std::min<int64_t>(c.expires_in, 1800));
    if (c.slow_downs) bas_.SlowDown(device, c.slow_downs);
    if (c.approve) bas_.Approve(device);
    if (!c.refusal.empty()) bas_.Refuse(device, c.refusal);

    // Taken after getCode, so the offsets count from the start of acquireToken and its first poll
    // is 0.
    const clocking::Time start = clock_.Now();
    polls_ = 0;
    // A placeholder error, so a call that never ran cannot pass as a token.
    core::Result<core::Secret> token = core::New("not run");
    // acquireToken waits on `clock_`; the driver moves that clock while the call is asleep, so the
    // recorded poll times are exact fake-clock seconds.
    tmtest::AdvanceWhileAsleep(clock_, [&] { token = auth_.acquireToken(ctx_, *code); });
    EXPECT_THAT(PollOffsets(device, start), ElementsAreArray(c.polls));
    if (c.error.empty()) {
      ASSERT_OK(token);
      EXPECT_EQ(token->Reveal().rfind("at-", 0), 0u);
    } else {
      EXPECT_THAT(token, tmtest::ErrorHasText("failed to acquire token from device code: failed to "
                                              "get access token: "));
      EXPECT_THAT(token, tmtest::ErrorHasText(c.error));
      // The device code is a secret, so no error text may contain it.
      EXPECT_THAT(token.error().text(), ::testing::Not(::testing::HasSubstr(device)));
    }
  }
}

TEST_F(AcquireTokenTest, TheDeviceAuthorizationAsksForTheRegistratorScope) {
  auto code = auth_.getCode(ctx_, "Lab 1");
  ASSERT_OK(code);
  EXPECT_EQ(code->user_code, "USER-1");
  EXPECT_EQ(code->interval, 5);
  auto sent = server_.Requests("POST", "/qh/idp/device_authorization");
  ASSERT_EQ(sent.size(), 1u);
  // The form body escapes the display name's space as "+" and the scope's colons as "%3A".
  EXPECT_EQ(
      sent[0].body,
      std::string("client_id=") + kRegistrationClientID +
          "&display_name=Lab+1&scope=urn%3Acloud.local%3Atenant-id%3A%3Azarn_velt_registrator");

  bas_.AddClient(kRegistrationClientID, "");
  server_.On("POST", "/qh/idp/device_authorization", httpfake::Reply::Status(503));
  // A 503 from the device authorization endpoint comes back as an error with this prefix rather
  // than as a code.
  EXPECT_THAT(auth_.getCode(ctx_, "Lab 1"), tmtest::ErrorHasText("device authorization error: "));
}

TEST(RegistratorScope, UsesTheCloudDomain) {
  config::Config cfg;
  // A default config gives the domain "cloud.local".
  EXPECT_EQ(registratorScope(cfg), "urn:cloud.local:tenant-id::zarn_velt_registrator");
  cfg.cloud.dns_domain = "eu-2.cloud.example";
  EXPECT_EQ(registratorScope(cfg), "urn:eu-2.cloud.example:tenant-id::zarn_velt_registrator");
}

// Only the exact lower-case statuses "active" and "warning" add compute; "Active", another status
// or an empty one give storage alone.
TEST(GetClusterCapabilities, ComputeOnlyWhileTheClusterIsActiveOrWarning) {
  clusterfake::HubEnv env;
  std::shared_ptr<zarnvelt::Hub> hub = clusterfake::NewZarnVeltHub(env);
  const std::vector<std::string> both = {"private_cloud_compute", "private_cloud_storage"};
  const std::vector<std::string> storage = {"private_cloud_storage"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"active", both},
      {"warning", both},
      {"Active", storage},
      {"maintenance", storage},
      {"", storage}};
  for (const auto& [status, want] : cases) {
    SCOPED_TRACE(status);
    env.cluster.panel().resources().SetComputeStatus(status);
    EXPECT_THAT(getClusterCapabilities(env.ctx, *hub), tmtest::IsOkAndHolds(want));
  }
  env.cluster.panel().Inject("GET", "/api/v2/compute/cluster/",
                             std::vector<httpfake::Reply>(10, httpfake::Reply::Status(500)));
  EXPECT_THAT(getClusterCapabilities(env.ctx, *hub),
              tmtest::ErrorHasText("failed to get compute cluster info: "));
}

}  // namespace
}  // namespace controller
