/*
 * Tests the agent scoping getter against a fake HTTP server that serves a fake token endpoint. The
 * tests cover the form body for each scope, how the token URL joins the datacenter path, URL parse
 * errors, retry counts and wait bounds, cancellation during a wait, unsupported scopes, concurrent
 * users sharing one issue, and what the logs reveal. A TimerRecorder sits between the getters and
 * a fake clock, so every wait the retry loop asks for is recorded. The fixture's Use advances that
 * clock from the test thread while the getter runs on its own thread. MakeGetter builds a new
 * scoping getter on every call, so no cached token carries over between calls.
 */
#include "pkg/token/agent_scoping_getter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/clocking/fake_clock.h"
#include "pkg/http/httpc/mwlogf/mwlogf.h"
#include "pkg/logcore/context.h"
#include "pkg/token/trim_signature.h"
#include "testing/cloudfake/idp_token_endpoint.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace token {
namespace {

using namespace std::chrono_literals;
using httpfake::Reply;

// The secret holds '&' and '=', so the form body must percent-encode them, as %26 and %3D in the
// expected body.
constexpr char kSecret[] = "s3cr&t=";

// A fake clock that remembers the duration of every timer asked of it.
class TimerRecorder final : public clocking::Clock {
 public:
  explicit TimerRecorder(clocking::FakeClock* clock) : clock_(clock) {}
  core::Signal After(clocking::Duration d) override { return clock_->After(d); }
  std::unique_ptr<clocking::Timer> AfterFunc(clocking::Duration d,
                                             std::function<void()> f) override {
    return clock_->AfterFunc(d, std::move(f));
  }
  std::unique_ptr<clocking::Ticker> NewTicker(clocking::Duration d) override {
    return clock_->NewTicker(d);
  }
  // Only NewTimer records a duration. The waits counted are therefore the timers the getter asks
  // for, while After, AfterFunc and tickers pass through unrecorded.
  std::unique_ptr<clocking::Timer> NewTimer(clocking::Duration d) override {
    {
      std::lock_guard lock(mu_);
      timers_.push_back(d);
    }
    return clock_->NewTimer(d);
  }
  clocking::Time Now() override { return clock_->Now(); }

  size_t Count() const {
    std::lock_guard lock(mu_);
    return timers_.size();
  }
  // Returns the durations recorded from index `first` onward. `first` must not exceed Count(); Use
  // ensures this by reading Count() before the use starts, and the list only grows.
  std::vector<clocking::Duration> Since(size_t first) const {
    std::lock_guard lock(mu_);
    return {timers_.begin() + static_cast<std::ptrdiff_t>(first), timers_.end()};
  }

 private:
  clocking::FakeClock* clock_;
  mutable std::mutex mu_;
  std::vector<clocking::Duration> timers_;
};

class AgentScopingGetterTest : public ::testing::Test {
 protected:
  // `waits` is the number of timers asked for during one use. `waits_in_bounds` becomes false once
  // any of them falls outside its bound.
  struct Outcome {
    core::Error err;
    std::string token;
    int waits = 0;
    bool waits_in_bounds = true;
  };

  Getter MakeGetter(const Scope& scope, const std::string& dc_suffix = "",
                    httpc::Client client = httpc::ClientBuilder(clocking::Real()).Build()) {
    AgentP p;
    p.id = "agent-1";
    p.secret = core::Secret(kSecret);
    p.dc = server_.Url() + dc_suffix;
    p.client = std::move(client);
    p.domain = "example.test";
    p.clock = &recorder_;
    auto sg = NewAgentScopingGetter(p);
    EXPECT_OK(sg);
    return (*sg)(scope);
  }

  // Runs one use of the getter on its own thread and lets every wait between tries elapse;
  // each wait must lie below its full-jitter bound (1 s, 2 s, 4 s, ... capped at 30 s).
  Outcome Use(const Getter& g, core::Context ctx = core::Context::Background()) {
    Outcome out;
    std::atomic<bool> done{false};
    // Counted before the use starts: a try that fails at once asks for its wait before this
    // thread would get to look.
    const size_t first = recorder_.Count();
    // The getter runs on its own thread because each of its waits blocks until this thread
    // advances the fake clock.
    std::thread t([&] {
      out.err = g(ctx, logs_.logger(), [&](const core::Secret& tok) {
        out.token = tok.Reveal();
        return core::Error();
      });
      done = true;
    });
    // Lets every wait elapse; the waits themselves are read from the timers they asked for.
    while (!done) {
      // The clock is advanced only when a timer is pending. One hour exceeds every bound, so each
      // advance fires the pending wait.
      if (clock_.Pending() == 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      clock_.Advance(1h);
    }
    std::vector<clocking::Duration> waits = recorder_.Since(first);
    out.waits = static_cast<int>(waits.size());
    for (size_t k = 0; k < waits.size(); ++k) {
      // The bound doubles from 1 s up to a cap of 30 s: k=0 gives 1 s, k=3 gives 8 s, and k=5
      // gives 32 s capped to 30 s. The shift stops at 5, so every later k also gets 30 s.
      auto bound = std::min<clocking::Duration>(30s, 1s * (1 << std::min<size_t>(k, 5)));
      // A full-jitter wait must lie in [0, bound). A negative wait, or one equal to the bound or
      // above it, fails the check.
      if (waits[k] < 0ns || waits[k] >= bound) out.waits_in_bounds = false;
    }
    t.join();
    return out;
  }

  httpfake::Server server_;
  // Constructed after server_, on which it registers the token route. The retry test replaces it
  // per case to reset its queued replies and its count.
  std::unique_ptr<cloudfake::IdpTokenEndpoint> idp_ =
      std::make_unique<cloudfake::IdpTokenEndpoint>(server_);
  clocking::FakeClock clock_;
  TimerRecorder recorder_{&clock_};
  tmtest::LogCapture logs_;
};

TEST_F(AgentScopingGetterTest, FormPerScopeWithKeysInOrder) {
  // Keys appear in alphabetical order (client_id, client_secret, grant_type, scope), and the
  // secret's reserved characters are percent-encoded. The root scope's body carries no scope
  // parameter at all.
  const std::string base =
      "client_id=agent-1&client_secret=s3cr%26t%3D&grant_type=client_credentials";
  struct Case {
    Scope scope;
    std::string body;
    std::string scope_param;
  } cases[] = {
      {RootScope(), base, ""},
      {TenantScope("t-1"), base + "&scope=urn%3Aexample.test%3Atenant-id%3At-1",
       "urn:example.test:tenant-id:t-1"},
      {LoginScope("alice"), base + "&scope=urn%3Aexample.test%3A%3Auser-manager%3Aalice",
       "urn:example.test::user-manager:alice"},
  };
  for (const Case& c : cases) {
    server_.ClearRequests();
    Outcome out = Use(MakeGetter(c.scope));
    ASSERT_OK(out.err) << out.err.text();
    EXPECT_EQ(out.token, cloudfake::IdpTokenEndpoint::TokenFor(c.scope_param, 1));
    auto reqs = server_.Requests("POST", "/qh/idp/token");
    ASSERT_EQ(reqs.size(), 1u) << c.scope.type;
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(reqs[0].headers.Get("Content-Type"),
              "application/x-www-form-urlencoded; charset=utf-8");
    // A 16-character X-Request-ID header is expected on the token request.
    EXPECT_EQ(reqs[0].headers.Get("X-Request-ID").size(), 16u);
  }
}

TEST_F(AgentScopingGetterTest, TokenURLJoinsTheDatacenterPath) {
  struct Case {
    // route_base is where the fake serves the endpoint, and path is the request path expected. A
    // trailing slash is added, and dot segments are resolved, so "/a/./b/../c/" serves under
    // "/a/c/".
    std::string dc_suffix, route_base, path;
  } cases[] = {
      {"", "/", "/qh/idp/token"},
      {"/", "/", "/qh/idp/token"},
      {"/base/", "/base/", "/base/qh/idp/token"},
      {"/base", "/base/", "/base/qh/idp/token"},
      {"/a/./b/../c/", "/a/c/", "/a/c/qh/idp/token"},
  };
  for (const Case& c : cases) {
    httpfake::Server server;
    cloudfake::IdpTokenEndpoint idp(server, c.route_base);
    // Aggregate initialisation follows AgentP's field order: id, secret, dc, client, domain,
    // clock.
    AgentP p{"agent-1",
             core::Secret(kSecret),
             server.Url() + c.dc_suffix,
             httpc::ClientBuilder(clocking::Real()).Build(),
             "example.test",
             &recorder_};
    auto sg = NewAgentScopingGetter(p);
    ASSERT_OK(sg);
    std::string got;
    core::Error err =
        (*sg)(RootScope())(core::Context::Background(), {}, [&](const core::Secret& t) {
          got = t.Reveal();
          return core::Error();
        });
    ASSERT_OK(err) << c.dc_suffix << ": " << err.text();
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, c.path);
  }
}

TEST_F(AgentScopingGetterTest, BadDatacenterURLMakesNoGetter) {
  AgentP p{"agent-1",      core::Secret(kSecret),
           "not a url",    httpc::ClientBuilder(clocking::Real()).Build(),
           "example.test", &recorder_};
  // A bad URL yields the parse error, which quotes the input, and no getter.
  EXPECT_THAT(NewAgentScopingGetter(p), tmtest::ErrorHasText("failed to parse URL \"not a url\""));
}

TEST_F(AgentScopingGetterTest, FailedIssuesAreRetriedWithFullJitterWaits) {
  const std::string status401 =
      "POST " + server_.Url() + "/qh/idp/token: bad response status code \"401\"";
  // Once its queued replies run out, the fake issues a token, so N failed replies give N+1
  // requests. The last two cases fail on all 10 tries and stop before using the two extra replies.
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    size_t want_requests;
    std::string want_err;  // empty: a token is issued
  } cases[] = {
      {"401 four times", std::vector<Reply>(4, Reply::Status(401)), 5, ""},
      {"no or empty access token",
       {Reply::Json(200, R"({"token_type":"bearer"})"), Reply::Json(200, R"({"access_token":""})")},
       3,
       ""},
      {"5xx and a body that is not JSON",
       {Reply::Status(503), Reply::Status(500), Reply::Json(200, "<html>")},
       4,
       ""},
      {"an answer that is no object", {Reply::Json(200, R"(["t"])")}, 2, ""},
      {"401 every time", std::vector<Reply>(12, Reply::Status(401)), 10, status401},
      {"a token of another kind every time",
       std::vector<Reply>(12, Reply::Json(200, R"({"access_token":5})")), 10,
       "failed to unmarshal json response: access_token: expected a string, got number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idp_ = std::make_unique<cloudfake::IdpTokenEndpoint>(server_);  // takes over the route
    idp_->Queue(c.replies);
    Outcome out = Use(MakeGetter(RootScope()));
    EXPECT_EQ(idp_->Count(), c.want_requests);
    EXPECT_TRUE(out.waits_in_bounds);
    if (c.want_err.empty()) {
      ASSERT_OK(out.err) << out.err.text();
      EXPECT_EQ(out.token, idp_->Issued().back());
      // One wait follows each failed try: for example, four 401s give five requests and four
      // waits.
      EXPECT_EQ(out.waits, static_cast<int>(c.want_requests) - 1);
    } else {
      EXPECT_EQ(out.err.text(), c.want_err);
      EXPECT_EQ(out.waits, 10) << "the last try is followed by its wait too";
      EXPECT_TRUE(out.token.empty());
    }
  }
}

// The getter's first try gets a 401 and then waits. Cancelling during that wait stops it before a
// second request. The returned error is that 401's, not the cancellation.
TEST_F(AgentScopingGetterTest, ContextEndDuringAWaitStopsWithTheLastTrysError) {
  idp_->Queue({Reply::Status(401), Reply::Status(401)});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  Getter g = MakeGetter(RootScope());
  core::Error err;
  std::thread t(
      [&] { err = g(ctx, logs_.logger(), [](const core::Secret&) { return core::Error(); }); });
  // Returns once one timer waits on the fake clock, which means the getter is in its first wait.
  clock_.BlockUntil(1);
  cancel();
  t.join();
  EXPECT_EQ(idp_->Count(), 1u);
  EXPECT_NE(err.text().find("bad response status code \"401\""), std::string::npos) << err.text();
}

TEST_F(AgentScopingGetterTest, UnsupportedScopeTypeIsNotImplemented) {
  // The scope type is rejected before any request, yet retrying wraps the issue, so this error is
  // retried through all 10 waits.
  Outcome out = Use(MakeGetter(Scope{"user", "x"}));
  EXPECT_EQ(out.err.text(), "not implemented");
  EXPECT_EQ(idp_->Count(), 0u);
  EXPECT_EQ(out.waits, 10);
}

TEST_F(AgentScopingGetterTest, ConcurrentUsersOfAnEmptyGetterShareOneIssue) {
  // The 200 ms delay keeps the first issue in flight, so the second user arrives while the cache
  // is still empty. Caching must then share that single request.
  idp_->SetDelay(200ms);
  Getter g = MakeGetter(TenantScope("t-1"));
  std::string a, b;
  std::thread ta([&] { a = Use(g).token; });
  std::thread tb([&] { b = Use(g).token; });
  ta.join();
  tb.join();
  EXPECT_EQ(idp_->Count(), 1u);
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
}

TEST_F(AgentScopingGetterTest, LogsShowNeitherSecretNorWholeToken) {
  mwlogf::Options all;
  // Logs every request's and response's body and headers at info, so the check below also covers
  // the HTTP client's own log.
  all.level = mwlogf::LoggingLevel(logcore::Level::kInfo);
  all.need_request_body = [](const httpc::Request&) { return true; };
  all.need_response_body = [](const httpc::Response&) { return true; };
  all.need_request_headers = [](const httpc::Request&) { return true; };
  all.need_response_headers = [](const httpc::Response&) { return true; };
  httpc::Client logged =
      httpc::ClientBuilder(clocking::Real()).WithMiddlewares({mwlogf::New(all)}).Build();
  // One 401 with a JSON body makes a failed attempt get logged; the retry then succeeds.
  idp_->Queue({Reply::Json(401, R"({"error":"invalid_client"})")});

  Getter g = MakeGetter(RootScope(), "", logged);
  std::string tok;
  core::Context ctx = logcore::WithLogger(core::Context::Background(), logs_.logger());
  Outcome out = Use(g, ctx);
  ASSERT_OK(out.err) << out.err.text();
  tok = out.token;

  auto issued = logs_.Find("agent token issued", "token");
  ASSERT_TRUE(issued.has_value());
  // The issued token appears in the logs only after TrimSignature, as a JSON string.
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*issued, "token"), "\"" + TrimSignature(tok) + "\"");
  EXPECT_TRUE(logs_.Find("attempt to issue token failed", "token").has_value());
  bool request_logged = false;
  for (const logcore::Record& r : logs_.Records()) {
    request_logged |= r.logger == "rt";
    std::string text = r.message;
    for (const logcore::Field& f : r.fields) {
      text += " " + tmtest::LogCapture::FieldJSON(r, f.key).value_or("");
    }
    // This also catches the percent-encoded secret, since "s3cr%26t%3D" contains "s3cr".
    EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
    EXPECT_EQ(text.find(tok), std::string::npos) << text;
  }
  EXPECT_TRUE(request_logged) << "the client's request log was captured";
}

}  // namespace
}  // namespace token
