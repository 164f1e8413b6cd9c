/*
 * Runs the holder's runner against a fake identity service on a test clock. SetUp routes project
 * lookups to a handler that records each arrival time and answers 503 while `fail_next` is above
 * zero or `always_503` is set. The tests then check the waits between arrivals, the logged retry
 * attempts, the request counts and which errors end an operation. Most operations run under
 * tmtest::AdvanceUntilDone with a one-second step, so that the runner's back-off waits pass on the
 * test clock. The create tests script what each create and look attempt returns, and count the
 * calls.
 */
#include "connector/internal/openstack/sdi/service_client_holder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "connector/internal/openstack/sdi/catalog.h"
#include "connector/internal/openstack/sdi/paging.h"
#include "connector/internal/openstack/sdi/status_error.h"
#include "pkg/repeatx/exponential_timeout.h"
#include "pkg/syncx/thread.h"
#include "testing/clock_driver.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace sdi {
namespace {

using std::chrono::seconds;

// The runner's tests log in with a token too short-lived for a reset, so that the only timers
// on the clock are the runner's own.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.keystone.SetTokenLife(seconds(599));
    // The handler runs on the server's thread while the test reads `arrivals` and sets
    // `fail_next`, so both are touched only under `mu`.
    env.keystone.Route("GET", "/v3/projects/{id}", [this](server::Request& r) {
      bool fail;
      {
        std::lock_guard l(mu);
        arrivals.push_back(env.clock.Now());
        // Counts down: with `fail_next` = 3 the first three lookups get 503 and the fourth gets
        // 200.
        fail = fail_next > 0;
        if (fail) --fail_next;
      }
      if (always_503 || fail) return clusterfake::Keystone::Json(503, {{"error", {{"code", 503}}}});
      return clusterfake::Keystone::Json(200, {{"project", {{"id", r.Param("id")}}}});
    });
  }

  // On a failed login this returns an empty facade, so the test goes on and reports the failure;
  // an empty facade's holder fails every operation with "no OpenStack client".
  IdentityService Login(std::vector<ClientOption> opts) {
    auto c = env.Login(std::move(opts));
    EXPECT_OK(c);
    return c.ok() ? c->IdentityService("", {}) : IdentityService();
  }

  core::Error GetProject(const IdentityService& keystone, const std::string& id = "p1",
                         const core::Context* ctx = nullptr) {
    // The attempt returns only the request's error and drops the project it read; `ctx` defaults
    // to the environment's context.
    return keystone.holder().Do(ctx ? *ctx : env.ctx, "projects.get", [&](const ServiceClient& sc) {
      return sc.Do(Call::Get({"projects", id})).error();
    });
  }

  // Seconds from the first arrival to each arrival.
  std::vector<int64_t> Offsets() {
    std::lock_guard l(mu);
    std::vector<int64_t> out;
    for (auto t : arrivals) {
      // Every offset is measured from the first arrival; with no arrivals the loop never calls
      // front() and the result is empty.
      out.push_back(std::chrono::duration_cast<seconds>(t - arrivals.front()).count());
    }
    return out;
  }

  std::vector<std::string> RetryAttempts() {
    std::vector<std::string> out;
    for (const auto& r : env.logs.Records()) {
      // Each failed attempt that will be retried logs one warning with its error and its attempt
      // number, starting at "0"; "?" marks a record without that field.
      if (r.message != "unsuccessful attempt will be retried") continue;
      EXPECT_EQ(r.level, logcore::Level::kWarn);
      EXPECT_TRUE(tmtest::LogCapture::FieldJSON(r, "error").has_value());
      out.push_back(tmtest::LogCapture::FieldJSON(r, "attempt").value_or("?"));
    }
    return out;
  }

  tmtest::SdiEnv env;
  std::mutex mu;
  std::vector<clocking::Time> arrivals;
  bool always_503 = false;
  int fail_next = 0;  // the next requests answered 503
};

TEST_F(RunnerTest, ServerErrorsAreRetriedWithDoublingWaits) {
  IdentityService keystone = Login({WithRetryOptions(tmtest::SdiEnv::ConnectorRetries())});
  // Three 503s give arrivals at 0, 1, 3 and 7 s, which are waits of 1, 2 and 4 s. The three
  // failures are logged as attempts 0 to 2, and the fourth request succeeds.
  fail_next = 3;
  core::Error err = core::New("not run");
  tmtest::AdvanceUntilDone(
      env.clock, [&] { err = GetProject(keystone); }, seconds(1));
  ASSERT_OK(err);
  EXPECT_THAT(Offsets(), ::testing::ElementsAre(0, 1, 3, 7));
  EXPECT_EQ(RetryAttempts(), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(env.server.Requests("GET", "/v3/projects/p1").size(), 4u);
}

TEST_F(RunnerTest, EveryOperationStartsItsOwnBackoff) {
  IdentityService keystone = Login({WithRetryOptions(tmtest::SdiEnv::ConnectorRetries())});
  for (int op = 0; op < 2; ++op) {
    SCOPED_TRACE(op);
    {
      std::lock_guard l(mu);
      arrivals.clear();
      // Set under `mu` because the server's handler reads both. The second operation must again
      // see waits of 1 and 2 s, not 4 and 8 s carried over from the first.
      fail_next = 2;
    }
    core::Error err = core::New("not run");
    tmtest::AdvanceUntilDone(
        env.clock, [&] { err = GetProject(keystone); }, seconds(1));
    ASSERT_OK(err);
    EXPECT_THAT(Offsets(), ::testing::ElementsAre(0, 1, 3));
  }
}

TEST_F(RunnerTest, PersistentFailuresEndWhenTheBudgetIsSpent) {
  IdentityService keystone = Login({WithRetryOptions(tmtest::SdiEnv::ConnectorRetries())});
  // The waits double from 1 s up to 32 s (arrivals at 0 to 63 s) and are then held at 60 s (123,
  // 183 and so on). The twentieth failure, at 843 s, is still logged as retried, but the run ends
  // when its 900 s budget runs out, before an attempt at 903 s.
  always_503 = true;
  const clocking::Time start = env.clock.Now();
  core::Error err;
  tmtest::AdvanceUntilDone(
      env.clock, [&] { err = GetProject(keystone); }, seconds(1));
  EXPECT_EQ(httperr::StatusOf(Cause(err)), 503);
  EXPECT_THAT(Offsets(), ::testing::ElementsAre(0, 1, 3, 7, 15, 31, 63, 123, 183, 243, 303, 363,
                                                423, 483, 543, 603, 663, 723, 783, 843));
  EXPECT_EQ(env.clock.Since(start), seconds(900));
  EXPECT_EQ(RetryAttempts().size(), 20u);
}

TEST_F(RunnerTest, ClientRefusalsEndAfterOneAttempt) {
  IdentityService keystone = Login({WithRetryOptions(tmtest::SdiEnv::ConnectorRetries())});
  for (int status : {400, 403, 404, 409, 499}) {
    SCOPED_TRACE(status);
    env.server.ClearRequests();
    // Each status, 499 included, is injected for one request. Requests are cleared per case, so a
    // count of 1 shows that no retry was made, and the refusal keeps the answer's body "{}".
    env.keystone.Inject("GET", "/v3/projects/p1", {httpfake::Reply::Json(status, "{}")});
    core::Error err = GetProject(keystone);
    EXPECT_EQ(httperr::StatusOf(Cause(err)), status);
    auto* se = dynamic_cast<const httperr::StatusError*>(Cause(err).node());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->body(), "{}");
    EXPECT_EQ(env.server.Requests("GET", "/v3/projects/p1").size(), 1u);
  }
  EXPECT_TRUE(RetryAttempts().empty());
}

TEST_F(RunnerTest, HowAnAttemptsErrorIsClassified) {
  IdentityService keystone = Login({WithRetryOptions(tmtest::SdiEnv::ConnectorRetries())});
  const core::Error refusal = NewStatusError("GET", "http://x/", 404, "");
  struct Case {
    const char* name;
    core::Error err;
    bool retried;
  };
  const Case cases[] = {
      {"refusal", refusal, false},
      {"wrapped refusal", core::Wrap(refusal, "failed to get project"), false},
      // A layer that does not name its cause hides the status.
      {"refusal behind an opaque layer", core::New(refusal.text()), true},
      {"after re-authentication", core::Make<AfterReauthenticationError>(refusal), true},
      {"server error", NewStatusError("GET", "http://x/", 500, ""), true},
      {"transport", core::New("connection refused"), true},
      // The identity service cuts the same list again.
      {"truncated list", core::Wrap(kListTruncated, "failed to list projects"), false},
      // At the process's thread limit, waiting for a retry holds the threads that the retry
      // needs; the work that wanted the thread fails and is left to be delivered again.
      {"thread refused", core::Wrap(syncx::kThreadUnavailable, "read https://x/a.zip"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    core::Error err;
    // The attempt fails with `c.err` once and then succeeds. A retried case therefore ends with
    // success after two calls; any other case ends after one call and returns `c.err` itself, not
    // wrapped.
    tmtest::AdvanceUntilDone(
        env.clock,
        [&] {
          err = keystone.holder().Do(env.ctx, "service-client", [&](const ServiceClient&) {
            return ++calls == 1 ? c.err : core::Error();
          });
        },
        seconds(1));
    EXPECT_EQ(calls, c.retried ? 2 : 1);
    if (c.retried) {
      EXPECT_OK(err);
    } else {
      EXPECT_EQ(err, c.err);
    }
  }
}

TEST_F(RunnerTest, WithoutRetryOptionsAnOperationRunsOnce) {
  // Without retry options a 503 ends the operation after its single request, and nothing is logged
  // as retried.
  IdentityService keystone = Login({});
  env.keystone.Inject("GET", "/v3/projects/p1", {httpfake::Reply::Status(503)});
  EXPECT_EQ(httperr::StatusOf(Cause(GetProject(keystone))), 503);
  EXPECT_EQ(env.server.Requests("GET", "/v3/projects/p1").size(), 1u);
  EXPECT_TRUE(RetryAttempts().empty());
}

TEST_F(RunnerTest, RefusalAfterReauthenticationIsRetried) {
  IdentityService keystone = Login({WithRetryOptions(tmtest::SdiEnv::ConnectorRetries())});
  // The first request, with tok-1, is refused; re-authentication yields tok-2 and the repeat is
  // refused too. That AfterReauthenticationError is retried (attempt "0"), and the third request,
  // still with tok-2, succeeds without another token request.
  env.keystone.Inject("GET", "/v3/projects/p1",
                      {httpfake::Reply::Status(401), httpfake::Reply::Status(401)});
  core::Error err = core::New("not run");
  tmtest::AdvanceUntilDone(
      env.clock, [&] { err = GetProject(keystone); }, seconds(1));
  ASSERT_OK(err);
  EXPECT_EQ(env.keystone.TokenRequests(), 2u);  // the login and the one re-authentication
  EXPECT_EQ(RetryAttempts(), std::vector<std::string>{"0"});
  auto reqs = env.server.Requests("GET", "/v3/projects/p1");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].headers.Get("X-Auth-Token"), "tok-1");
  EXPECT_EQ(reqs[1].headers.Get("X-Auth-Token"), "tok-2");
  EXPECT_EQ(reqs[2].headers.Get("X-Auth-Token"), "tok-2");
}

TEST_F(RunnerTest, FailedReauthenticationKeepsTheRefusalForCause) {
  IdentityService keystone = Login({});
  env.keystone.Inject("GET", "/v3/projects/p1", {httpfake::Reply::Status(401)});
  // The 401 triggers a re-authentication, and that answers 503. core::As finds the
  // ReauthenticationFailedError: its own error's cause is the 503, while Cause(err) follows the
  // request error to the 401.
  env.keystone.Inject("POST", "/v3/auth/tokens", {httpfake::Reply::Status(503)});
  core::Error err = GetProject(keystone);
  auto* rf = core::As<ReauthenticationFailedError>(err);
  ASSERT_NE(rf, nullptr);
  EXPECT_EQ(httperr::StatusOf(Cause(rf->reauth_error())), 503);
  EXPECT_EQ(httperr::StatusOf(Cause(err)), 401);
  EXPECT_TRUE(env.logs.Has("", "re-authentication failed"));
}

TEST_F(RunnerTest, TimedOutAttemptsMoveToTheNextTimeout) {
  // The first attempt's time-out is 100 s and the second's 200 s, as the logged "timeout" values
  // show.
  auto timeouts = repeatx::ExponentialTimeoutBuilder{seconds(100), seconds(200), 2, 0};
  IdentityService keystone =
      Login({WithRetryOptions(tmtest::SdiEnv::ConnectorRetries()),
             WithRequestTimeoutFactory([timeouts] { return timeouts.Result(); })});
  env.keystone.Inject("GET", "/v3/projects/p1",
                      {httpfake::Reply::Stalled(), httpfake::Reply::Stalled()});
  core::Error err = core::New("not run");
  std::thread op([&] { err = GetProject(keystone); });
  // Two stalled replies make the first two attempts time out; the third lookup falls through to
  // the normal route and succeeds.
  ASSERT_TRUE(env.server.WaitForRequests(2, seconds(5)));  // the login and the first attempt
  env.clock.Advance(seconds(100));                         // the first attempt's time-out
  env.clock.BlockUntil(1);                                 // the back-off of 1 s
  env.clock.Advance(seconds(1));
  ASSERT_TRUE(env.server.WaitForRequests(3, seconds(5)));
  // At 150 s of its 200 s time-out the second attempt is still pending, so only two lookups have
  // arrived.
  env.clock.Advance(seconds(150));  // within the second time-out
  env.clock.BlockUntil(1);
  EXPECT_EQ(env.server.Requests("GET", "/v3/projects/p1").size(), 2u);
  env.clock.Advance(seconds(50));
  env.clock.BlockUntil(1);  // the back-off of 2 s
  env.clock.Advance(seconds(2));
  op.join();
  ASSERT_OK(err);
  std::vector<std::string> logged;
  for (const auto& r : env.logs.Records()) {
    if (r.message == "attempt timed out") {
      logged.push_back(tmtest::LogCapture::FieldJSON(r, "timeout").value_or("?"));
    }
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"100", "200"}));
}

TEST_F(RunnerTest, EndOfTheCallersContextEndsTheRunWithTheLastRealFailure) {
  IdentityService keystone = Login({WithRetryOptions(tmtest::SdiEnv::ConnectorRetries())});
  always_503 = true;
  core::WithCancelResult c = core::WithCancel(env.ctx);
  core::Error err;
  // Cancelling during the wait before the second attempt ends the run with the first attempt's 503
  // rather than a cancellation error, and only one lookup has arrived.
  std::thread op([&] { err = GetProject(keystone, "p1", &c.ctx); });
  env.clock.BlockUntil(1);  // waiting for the second attempt
  c.cancel();
  op.join();
  EXPECT_EQ(httperr::StatusOf(Cause(err)), 503);
  EXPECT_EQ(Offsets().size(), 1u);
}

TEST_F(RunnerTest, AFacadeWithoutItsServiceFailsWithoutAnAttempt) {
  // The client asks for internal endpoints. The network service client cannot be made, so Do fails
  // with the endpoint error (its text and the kEndpointNotFound sentinel) and never calls the
  // attempt.
  auto c = env.Login({WithRetryOptions(tmtest::SdiEnv::ConnectorRetries()),
                      WithCommonEndpointOpts({"", "internal"})});
  ASSERT_OK(c);
  int calls = 0;
  core::Error err =
      c->NetworkService("", {}).holder().Do(env.ctx, "networks.list", [&](const ServiceClient&) {
        ++calls;
        return core::Error();
      });
  EXPECT_THAT(err, tmtest::ErrorHasText("no internal endpoint of service type \"network\""));
  // The text and the sentinel that callers turn into an error code.
  EXPECT_THAT(err, tmtest::ErrorHasText("No suitable endpoint"));
  EXPECT_THAT(err, tmtest::ErrorIs(kEndpointNotFound));
  EXPECT_EQ(calls, 0);
  // A default-made facade has a holder with no client state, and it fails with "no OpenStack
  // client".
  EXPECT_THAT(IdentityService().holder().Do(env.ctx, "projects.get",
                                            [&](const ServiceClient&) { return core::Error(); }),
              tmtest::ErrorHasText("no OpenStack client"));
}

TEST_F(RunnerTest, ACreateIsNeverRepeatedBlindlyAfterAFailureOfUnknownEffect) {
  IdentityService keystone = Login({WithRetryOptions(tmtest::SdiEnv::ConnectorRetries())});
  const core::Error gateway = NewStatusError("POST", "http://x/servers", 502, "");
  const core::Error conflict = NewStatusError("POST", "http://x/servers", 409, "");
  const core::Error look_failed = NewStatusError("GET", "http://x/servers", 503, "");
  struct Case {
    const char* name;
    std::vector<core::Error> creates;  // what each create attempt meets, in order
    bool with_look;
    std::vector<core::Result<bool>> looks;  // what each look finds, in order
    core::Error want;                       // empty: success
    int want_creates;
    int want_looks;
  };
  const Case cases[] = {
      // Without a way to look, the service may have made it: no second create.
      {"gateway error, nothing to look with", {gateway}, false, {}, gateway, 1, 0},
      {"broken connection", {core::New("connection reset")}, false, {}, {}, 1, 0},
      {"time-out", {core::kDeadlineExceeded}, false, {}, {}, 1, 0},
      {"refusal", {conflict}, true, {}, conflict, 1, 0},
      // A look that finds what the failed attempt made ends the create.
      {"found after the failure", {gateway}, true, {true}, {}, 1, 1},
      {"nothing found: created again", {gateway, {}}, true, {false}, {}, 2, 1},
      {"failed look: looked again", {gateway}, true, {look_failed, true}, {}, 1, 2},
      {"failed again after a look", {gateway, gateway, {}}, true, {false, false}, {}, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.logs.Clear();
    int creates = 0;
    int looks = 0;
    serviceClientHolder::LookFunc look;
    // Without `with_look` the look stays empty, so DoCreate has nothing to look with. `looks.at`
    // throws if the runner looks more often than the case scripts.
    if (c.with_look) {
      look = [&](const ServiceClient&) -> core::Result<bool> {
        return c.looks.at(static_cast<size_t>(looks++));
      };
    }
    core::Error err = core::New("not run");
    tmtest::AdvanceUntilDone(
        env.clock,
        [&] {
          err = keystone.holder().DoCreate(
              env.ctx, "servers.create",
              [&](const ServiceClient&) {
                const size_t i = static_cast<size_t>(creates++);
                // Once the scripted failures are used up, every further create attempt succeeds.
                return i < c.creates.size() ? c.creates[i] : core::Error();
              },
              look);
        },
        seconds(1));
    EXPECT_EQ(creates, c.want_creates);
    EXPECT_EQ(looks, c.want_looks);
    // With a look, success is expected. Without a look and without a wanted error (broken
    // connection, time-out) the run must fail, and it must log that the create was not repeated;
    // the logs are cleared per case so that this check sees only this case.
    if (c.want) {
      EXPECT_EQ(err, c.want);
    } else if (c.with_look) {
      EXPECT_OK(err);
    } else {
      EXPECT_FALSE(err.ok());
      EXPECT_TRUE(env.logs.Has("",
                               "create not repeated: the service may have made it before "
                               "the failure"));
    }
  }
}

TEST_F(RunnerTest, ACreateRefusedFor401IsRepeated) {
  // Refused with 401 and the re-authentication failed: the service did not act on the create.
  IdentityService keystone = Login({WithRetryOptions(tmtest::SdiEnv::ConnectorRetries())});
  // With the tokens revoked the call is refused with 401, and the injected 503 fails the
  // re-authentication. The create is repeated even without a look, because a 401 refusal means the
  // service did not act; the second attempt succeeds once the injected reply is used up.
  env.keystone.RevokeTokens();
  env.keystone.Inject("POST", "/v3/auth/tokens", {httpfake::Reply::Status(503)});
  int creates = 0;
  core::Error err = core::New("not run");
  tmtest::AdvanceUntilDone(
      env.clock,
      [&] {
        err = keystone.holder().DoCreate(env.ctx, "servers.create",
                                         [&](const ServiceClient& sc) {
                                           ++creates;
                                           return sc.Do(Call::Get({"projects", "p1"})).error();
                                         },
                                         {});
      },
      seconds(1));
  ASSERT_OK(err);
  EXPECT_EQ(creates, 2);
}

}  // namespace
}  // namespace sdi
