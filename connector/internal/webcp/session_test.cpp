/*
 * Tests the panel session path end to end against a fake panel on a fake clock. The fixture builds
 * a login token getter and an API client whose auth middleware takes its session from that getter.
 * Each test drives requests through the client and checks what the fake recorded. The tests cover
 * the cookie and fixed headers, one shared login for concurrent requests, renewal after a 401,
 * cookie carry-over between logins, repeat counts of failed logins, cancellation, the login body,
 * and keeping secrets out of logs. They then check loginURL, setSession, unexpectedStatus and
 * httperr::IsNotFound directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/webcp/auth.h"
#include "connector/internal/webcp/token_getter.h"
#include "connector/internal/webcp/unexpected_status.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/errorx/errorx.h"
#include "pkg/http/httpc/body.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/logcore/context.h"
#include "testing/clock_driver.h"
#include "testing/clusterfake/panel_fake.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace webcp {
namespace {

using httpfake::Reply;

const std::string kPing = "/api/v2/ping";

// A panel fake, the panel's login client and API client assembled as the daemon does (the API
// client with the shared retrying layer and NeedToRepeat), all on a fake clock.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    // GET on the ping path answers {"pong":true}, and POST echoes the request body back.
    panel_.Route("GET", kPing, [](server::Request&) {
      return clusterfake::Panel::Json(200, {{"pong", true}});
    });
    panel_.Route("POST", kPing, [](server::Request& r) {
      return clusterfake::Panel::Json(200, {{"echo", r.body}});
    });
  }

  // Every logging hook returns true, so the captured log holds all that logging could write;
  // LoginBodyAndSessionNeverReachTheLog relies on this.
  httpcx::ClientBuilder Builder() {
    mwlogf::Options logging;
    // Everything the logging layer can write is switched on, to show what it keeps out.
    logging.need_request_body = [](const httpc::Request&) { return true; };
    logging.need_response_body = [](const httpc::Response&) { return true; };
    logging.need_request_headers = [](const httpc::Request&) { return true; };
    logging.need_response_headers = [](const httpc::Response&) { return true; };
    return httpcx::ClientBuilder(&clock_).WithLoggingOptions(logging);
  }

  void MakeClient(std::vector<LoginOption> options = {}, std::string password = "panel-password") {
    auto url = urlx::Parse(panel_.Url());
    ASSERT_OK(url);
    // The login client is built WithNoRepeat, so repeats of a refused login come only from the
    // token getter's own series, not from a retrying layer.
    sessions_ = NewTokenGetter(Builder().WithNoRepeat().Build(), *url, "panel-admin",
                               core::Secret(std::move(password)), &clock_, std::move(options));
    auto repeat = std::make_shared<mwrepeat::Options>();
    // This max_tries of 10 is the count behind the "10 series of 10" expected in
    // FailedLoginsEndTheRequestWithTheLastLoginError.
    repeat->max_tries = 10;
    repeat->need_to_repeat = NeedToRepeat;
    // No per-try time limit: its timer would be driven to fire by the clock driver.
    repeat->timeout_func = [](const httpc::Request&) {
      return [] { return mwrepeat::Duration(0); };
    };
    // sessions_ is handed to the auth middleware, so every API call takes its session from this
    // one getter.
    api_ = Builder().WithRepeatOptions(repeat).WithAuthMiddleware(NewAuth(sessions_)).Build();
  }

  // One call through the API client; the answer's status, or the error.
  core::Result<int> Call(const std::string& method = "GET", std::string body = {},
                         std::vector<std::pair<std::string, std::string>> headers = {},
                         bool drive_clock = true) {
    httpc::Request req = httpc::NewRequest(ctx_, method, server_.Url() + kPing, std::move(body));
    for (const auto& [k, v] : headers) req.header.Add(k, v);
    // Starts as an error, so a call that never set it fails the test instead of passing.
    core::Result<int> out = core::New("not run");
    auto call = [&] {
      auto resp = api_.Do(req);
      if (!resp.ok()) {
        out = resp.error();
        return;
      }
      (void)httpc::Drain(*(*resp)->body);
      (void)(*resp)->body->Close();
      out = (*resp)->status;
    };
    // Driving the fake clock lets waits inside retries and login series elapse; the concurrent
    // test turns this off.
    if (drive_clock) {
      tmtest::AdvanceUntilDone(clock_, call);
    } else {
      call();
    }
    return out;
  }

  clocking::FakeClock clock_;
  httpfake::Server server_;
  // Declared after server_ because members initialize in declaration order and the panel fake
  // takes server_ in its initializer.
  clusterfake::Panel panel_{server_};
  tmtest::LogCapture logs_;
  // Every request context carries the capturing logger, so logs_ sees what the client layers
  // write.
  core::Context ctx_ = logcore::WithLogger(core::Context::Background(), logs_.logger());
  token::Getter sessions_;
  httpc::Client api_;
};

TEST_F(SessionTest, EveryRequestCarriesTheSessionInOneCookieHeaderAndTheFixedHeaders) {
  MakeClient();
  // The caller's own two Cookie headers and its X-Session-Id are expected to be replaced, not
  // merged.
  auto status =
      Call("GET", {}, {{"Cookie", "old=1"}, {"Cookie", "session0=stale"}, {"X-Session-Id", "9"}});
  ASSERT_OK(status);
  EXPECT_EQ(*status, 200);
  ASSERT_OK(Call("POST", R"({"a":1})"));

  auto reqs = server_.Requests();
  std::vector<httpfake::Recorded> calls;
  for (const auto& r : reqs) {
    // Only ping calls are kept, since the login request is recorded on the same server.
    if (r.path == kPing) calls.push_back(r);
  }
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& r : calls) {
    SCOPED_TRACE(r.method);
    EXPECT_THAT(r.headers.Values("Cookie"),
                ::testing::ElementsAre("session0=sess-1; sessionf=sess-1"));
    EXPECT_THAT(r.headers.Values("X-Session-Id"), ::testing::ElementsAre("0"));
    EXPECT_EQ(r.headers.Get("X-Requested-With"), "XMLHttpRequest");
    EXPECT_FALSE(r.headers.Has("Authorization"));
  }
  EXPECT_EQ(calls[1].body, R"({"a":1})");
  // Both calls ran on one session, so the panel saw a single login.
  EXPECT_EQ(panel_.Logins(), 1u);
}

TEST_F(SessionTest, ConcurrentRequestsOnAFreshClientShareOneLogin) {
  MakeClient();
  // The delayed login keeps the first one in flight while the second request arrives, so both must
  // wait on it.
  panel_.SetLoginDelay(std::chrono::milliseconds(200));
  std::vector<core::Result<int>> got(2, core::Result<int>(core::New("not run")));
  {
    std::vector<std::thread> threads;
    for (auto& g : got) threads.emplace_back([&] { g = Call("GET", {}, {}, false); });
    for (auto& t : threads) t.join();
  }
  for (const auto& g : got) {
    ASSERT_OK(g);
    EXPECT_EQ(*g, 200);
  }
  EXPECT_EQ(panel_.Logins(), 1u);
}

TEST_F(SessionTest, RefusedSessionIsRenewedOnceAndTheRequestSentAgain) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    int want_status;
  };
  // A 401 triggers exactly one renewal: after a second 401 the status itself is returned, not an
  // error, and still only one extra login is counted.
  const std::vector<Case> cases = {
      {"401 then 200", {Reply::Status(401)}, 200},
      {"401 twice", {Reply::Status(401), Reply::Status(401)}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeClient();
    // The first call logs in, so the injected 401 hits a request that already has a session.
    ASSERT_OK(Call());
    const size_t before = panel_.Logins();
    panel_.Inject("GET", kPing, c.replies);
    auto status = Call();
    ASSERT_OK(status);
    EXPECT_EQ(*status, c.want_status);
    EXPECT_EQ(panel_.Logins(), before + 1);
    // The renewed session is the one the resend carried.
    auto last = server_.Requests("GET", kPing).back();
    EXPECT_EQ(last.headers.Get("Cookie"),
              "session0=" + panel_.Sessions().back() + "; sessionf=" + panel_.Sessions().back());
  }
}

TEST_F(SessionTest, RenewedSessionComesFromTheStoreWhenTheLoginSetsNoCookie) {
  MakeClient();
  ASSERT_OK(Call());
  // The renewal login answers 200 without Set-Cookie, so the session must come from the cookie
  // store kept since the first login.
  panel_.Inject("POST", "/api/v2/login", {Reply::Json(200, "{}")});
  panel_.Inject("GET", kPing, {Reply::Status(401)});
  auto status = Call();
  ASSERT_OK(status);
  EXPECT_EQ(*status, 200);
  // The second login sent the cookies of the first and, answered without one, kept its session.
  EXPECT_THAT(panel_.LoginCookies(), ::testing::ElementsAre("", "panel-lang=en; session0=sess-1"));
  EXPECT_EQ(server_.Requests("GET", kPing).back().headers.Get("Cookie"),
            "session0=sess-1; sessionf=sess-1");
}

TEST_F(SessionTest, CookiesSetByARefusedLoginGoWithTheNextOne) {
  MakeClient();
  // A refused login that sets a cookie; the retried login must send that cookie back.
  panel_.Inject("POST", "/api/v2/login",
                {Reply::Status(503, "busy").Header("Set-Cookie", "lb=node2; Path=/")});
  auto status = Call();
  ASSERT_OK(status);
  EXPECT_EQ(*status, 200);
  EXPECT_THAT(panel_.LoginCookies(), ::testing::ElementsAre("", "lb=node2"));
}

TEST_F(SessionTest, FailedLoginsEndTheRequestWithTheLastLoginError) {
  // Two mebibytes of body, twice the 1048576 bytes an error keeps, to show the refusal text is cut
  // there.
  const std::string two_mib(2 * 1048576, 'x');
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
    size_t want_logins;
  };
  // want_logins sets both how many login replies are injected and how many logins the case
  // expects.
  const std::vector<Case> cases = {
      {"refused", Reply::Status(403, "denied"), "login failed with status 403: denied", 10},
      {"no cookie", Reply::Json(200, "{}"), "session0 cookie not found after login", 100},
      {"empty cookie", Reply::Json(200, "{}").Header("Set-Cookie", "session0=; Path=/"),
       "session0 cookie not found after login", 100},
      {"huge refusal", Reply::Status(401, two_mib),
       "login failed with status 401: " + two_mib.substr(0, 1048576), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies are injected before the client is rebuilt, so the fresh client's first login already
    // meets them.
    panel_.Inject("POST", "/api/v2/login", std::vector<Reply>(c.want_logins, c.reply));
    const size_t before = panel_.Logins();
    MakeClient();
    auto status = Call();
    ASSERT_THAT(status, tmtest::ErrorHasText(c.want));
    // The error text must end where the expected text ends; one more byte of body would add an x.
    EXPECT_THAT(status, tmtest::ErrorTextIs(::testing::Not(::testing::HasSubstr(c.want + "x"))));
    // A login the panel refused is tried 10 times in all, never again by the retrying layer;
    // other failures are repeated by it (10 series of 10).
    EXPECT_EQ(panel_.Logins() - before, c.want_logins);
    EXPECT_TRUE(server_.Requests("GET", kPing).empty());
    // Cleared so the next case's check of ping requests sees only its own.
    server_.ClearRequests();
  }
}

TEST_F(SessionTest, EndOfTheRequestsContextStopsTheLoginSeriesWithThatEnd) {
  MakeClient();
  panel_.Inject("POST", "/api/v2/login", std::vector<Reply>(10, Reply::Status(403, "denied")));
  auto [ctx, cancel] = core::WithCancel(ctx_);
  core::Error err = core::New("not run");
  std::thread call([&] {
    auto resp = api_.Do(httpc::NewRequest(ctx, "GET", server_.Url() + kPing));
    err = resp.ok() ? core::Error() : resp.error();
  });
  // The first login was refused and the series waits on the clock, which never moves.
  clock_.BlockUntil(1);
  cancel();
  call.join();
  // Cancellation ends the series at once: one login, and the request never reaches ping.
  EXPECT_THAT(err, tmtest::ErrorIs(core::kCanceled));
  EXPECT_EQ(panel_.Logins(), 1u);
  EXPECT_TRUE(server_.Requests("GET", kPing).empty());
}

TEST_F(SessionTest, LoginBodyHoldsOnlyTheKeysThatHaveValues) {
  struct Case {
    std::string name;
    std::vector<LoginOption> options;
    std::string want;
  };
  // The options set project before domain, yet the body writes domain first, so key order comes
  // from the body and not from the order the options run.
  const std::vector<Case> cases = {
      {"no options", {}, R"({"username":"panel-admin","password":"panel-password"})"},
      {"domain and project in order",
       {[](kpx_client::KPXLoginRequest& r) { r.project = "p1"; },
        [](kpx_client::KPXLoginRequest& r) { r.domain = "d1"; }},
       R"({"username":"panel-admin","password":"panel-password","domain":"d1","project":"p1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = panel_.Logins();
    MakeClient(c.options);
    (void)Call();
    ASSERT_EQ(panel_.Logins(), before + 1);
    EXPECT_EQ(panel_.LoginBodies().back(), c.want);
  }
}

TEST_F(SessionTest, LoginBodyAndSessionNeverReachTheLog) {
  MakeClient();
  ASSERT_OK(Call());
  // A 401 to the POST forces a renewal, so two distinct sessions exist and both are searched for
  // in the log.
  panel_.Inject("POST", kPing, {Reply::Status(401)});
  ASSERT_OK(Call("POST", R"({"x":1})"));
  ASSERT_EQ(panel_.Sessions().size(), 2u);
  const std::string log = logs_.Text();
  // Without this guard, an empty log would pass the absence checks below.
  ASSERT_NE(log.find("api/v2/login"), std::string::npos) << "the login was not logged at all";
  for (const std::string& secret :
       {std::string("panel-password"), panel_.Sessions()[0], panel_.Sessions()[1]}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(SessionTest, LoginGoesToTheHostsLoginAddressWhateverThePanelPath) {
  struct Case {
    std::string panel, want;
  };
  // The path is replaced and the query kept; scheme, host and port stay as given.
  const std::vector<Case> cases = {
      {"https://panel.local:8443/prefix/?x=1", "https://panel.local:8443/api/v2/login?x=1"},
      {"https://panel.local", "https://panel.local/api/v2/login"},
      {"http://10.0.0.1/a/b", "http://10.0.0.1/api/v2/login"},
  };
  for (const Case& c : cases) {
    auto u = urlx::Parse(c.panel);
    ASSERT_OK(u);
    EXPECT_EQ(loginURL(*u), c.want) << c.panel;
  }
}

TEST(SetSessionTest, ReplacesCookiesAndWritesValuesAsCookieRulesAllow) {
  struct Case {
    std::string session, want_cookie;
  };
  // A value with a space is quoted, and a value with a semicolon, quote or backslash has those
  // characters dropped, so the third case becomes abc.
  const std::vector<Case> cases = {
      {"abc", "session0=abc; sessionf=abc"},
      {"a b", "session0=\"a b\"; sessionf=\"a b\""},
      {"a;b\"c\\", "session0=abc; sessionf=abc"},
  };
  for (const Case& c : cases) {
    httpc::Request req = httpc::NewRequest(core::Context::Background(), "GET", "http://x/");
    req.header.Add("Cookie", "a=1");
    req.header.Add("Cookie", "b=2");
    // Two Cookie headers and X-Session-Id 5 are set beforehand to show that setSession replaces
    // them rather than adding.
    req.header.Set("X-Session-Id", "5");
    setSession(req, core::Secret(c.session));
    EXPECT_THAT(req.header.Values("Cookie"), ::testing::ElementsAre(c.want_cookie));
    EXPECT_THAT(req.header.Values("X-Session-Id"), ::testing::ElementsAre("0"));
    EXPECT_EQ(req.header.Get("X-Requested-With"), "XMLHttpRequest");
  }
}

// An answer to `method` `url` with `status` and `body`.
httpc::Response Answer(const std::string& method, const std::string& url, int status,
                       std::string body) {
  httpc::Response resp;
  resp.status = status;
  resp.body = httpc::MakeBytesBody(std::move(body));
  // The request is attached because unexpectedStatus names its method and URL in the error text.
  resp.request = httpc::NewRequest(core::Context::Background(), method, url);
  return resp;
}

TEST(UnexpectedStatusTest, NamesTheRequestAndKeepsAtMostOneMebibyteOfTheBody) {
  httpc::Response resp =
      Answer("DELETE", "http://p/api/v2/x/s3", 404, std::string(2 * 1048576, 'b') + "tail");
  core::Error err = unexpectedStatus(resp);
  EXPECT_EQ(err.text(), "webcp: request DELETE http://p/api/v2/x/s3 failed with status 404");
  const auto* u = core::As<httperr::StatusError>(err);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->status(), 404);
  EXPECT_EQ(u->body(), std::string(1048576, 'b'));

  httpc::Response small = Answer("GET", "http://p/", 500, "a \"b\"\n");
  core::Error small_err = unexpectedStatus(small);
  const auto* s = core::As<httperr::StatusError>(small_err);
  ASSERT_NE(s, nullptr);
  // DetailedText adds the body after the plain text, quoted, with its quotes and newline escaped.
  EXPECT_EQ(s->DetailedText(),
            "webcp: request GET http://p/ failed with status 500, body: \"a \\\"b\\\"\\n\"");
}

TEST(IsNotFoundErrorTest, FindsA404StatusThroughWrapping) {
  httpc::Response r404 = Answer("GET", "http://p/", 404, "");
  httpc::Response r500 = Answer("GET", "http://p/", 500, "");
  core::Error nf = unexpectedStatus(r404);
  struct Case {
    std::string name;
    core::Error err;
    bool want;
  };
  // IsNotFound must find the 404 through Wrap, Wrapf and Join, count a 404 built by
  // httperr::UnexpectedStatus, and give false for a 500 and for an empty error.
  const std::vector<Case> cases = {
      {"404", nf, true},
      {"404 wrapped twice", core::Wrap(errorx::Wrapf(nf, "failed to get s3"), "outer"), true},
      {"404 among joined errors", core::Wrap(core::Join({core::New("other"), nf}), "outer"), true},
      {"500", unexpectedStatus(r500), false},
      // Every client's refusals are one kind of error: a 404 of another client counts too.
      {"404 in another form", httperr::UnexpectedStatus(404), true},
      {"no error", core::Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(httperr::IsNotFound(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace webcp
