/*
 * Tests the connector's HTTP client builder by sending real requests to an in-process fake server,
 * then checking what the server received, what was logged and which metrics were recorded.
 * TestBuilder derives a builder from NewClientBuilder on a fake clock. Drive runs one call while
 * AdvanceUntilDone moves that clock, so back-off waits pass without real time. Tests that need one
 * particular timer start the call on a thread instead. They wait until the server has the request,
 * use BlockUntil until the call has armed its timer, and only then Advance the clock by a chosen
 * amount.
 */
#include "connector/internal/zvchttp/client_builder.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "pkg/clocking/fake_clock.h"
#include "pkg/http/httpmetrics/round_tripper.h"
#include "pkg/logcore/context.h"
#include "testing/clock_driver.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/httpfake/fake_server.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zvchttp {
namespace {

using httpfake::Fault;
using httpfake::Reply;
using namespace std::chrono_literals;

// Expected as the whole User-Agent when a call sets none, and as the prefix when the caller sets
// its own.
constexpr const char* kUserAgent = "tethermill/1.2.3+45";

// The connector's builder on `clock` (the retry options leave the clock to the builder),
// without the overall limit, whose timer would stay pending through a whole call and keep the
// tests from telling the waits apart, and unless `keep_activity`, without activity time-outs.
httpcx::ClientBuilder TestBuilder(clocking::FakeClock& clock, TestingSwitches sw = {},
                                  bool keep_activity = false) {
  // This overload takes TestingSwitches; BuilderFollowsTheConfiguration uses the one that takes a
  // whole config.
  httpcx::ClientBuilder b = NewClientBuilder(sw, kUserAgent, &clock);
  // The retry options are copied rather than edited in place, because builders derived from one
  // another share them; editing them would change the original builder's options too.
  auto opts = std::make_shared<mwrepeat::Options>(*b.repeat_options());
  if (!keep_activity) {
    // Every try's time-out generator yields 0, so the fake clock carries back-off waits alone and
    // AdvanceUntilDone never fires an activity cut.
    opts->timeout_func = [](const httpc::Request&) {
      return mwrepeat::DurationGenerator([] { return mwrepeat::Duration(0); });
    };
  }
  // 0s drops the overall limit. LimitsAndWaitsRunOnTheBuildersClock keeps that limit by building
  // from NewClientBuilder directly.
  return b.WithRepeatOptions(opts).WithTimeout(0s);
}

// Runs the call and lets every back-off wait elapse at once.
core::Result<httpc::ResponsePtr> Drive(clocking::FakeClock& clock, const httpc::Client& c,
                                       const httpc::Request& req) {
  // Starts as an error, so a call that never ran fails the caller's ASSERT_OK rather than passing
  // with an empty result.
  core::Result<httpc::ResponsePtr> out = core::New("not run");
  // Do blocks inside the callback while the clock is advanced around it; out is read only after
  // AdvanceUntilDone returns.
  tmtest::AdvanceUntilDone(clock, [&] { out = c.Do(req); });
  return out;
}

// The body "status N" lets a test tell which reply came back.
Reply Status(int s) { return Reply::Status(s, "status " + std::to_string(s)); }

// 503 and 500 are retried until all 10 tries are used, while 501 and 404 return after one try.
// Each try resends the whole 300000-byte body and carries the call's 16-character id plus ".n",
// where n is the try index, counted from 0.
TEST(DefaultClientTest, RetriesServerErrorsWithSuffixedIdsOnOneConnection) {
  struct Case {
    int status;
    size_t tries;
  };
  for (const Case c : {Case{503, 10}, Case{501, 1}, Case{500, 10}, Case{404, 1}}) {
    httpfake::Server srv;
    srv.On("POST", "/x", Status(c.status));
    clocking::FakeClock clock;
    httpc::Client client = TestBuilder(clock).Build();
    auto r = Drive(clock, client,
                   httpc::NewRequest(core::Context::Background(), "POST", srv.Url() + "/x",
                                     std::string(300000, 'b')));
    ASSERT_OK(r);
    EXPECT_EQ((*r)->status, c.status);
    EXPECT_EQ(*httpc::ReadAll(*(*r)->body), "status " + std::to_string(c.status));
    (void)(*r)->body->Close();

    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), c.tries) << c.status;
    const std::string first = reqs[0].headers.Get("X-Request-ID");
    // 18 = the 16-character id plus ".0" on the first try.
    ASSERT_EQ(first.size(), 18u) << first;
    const std::string id = first.substr(0, 16);
    for (size_t n = 0; n < reqs.size(); ++n) {
      EXPECT_EQ(reqs[n].headers.Get("X-Request-ID"), id + "." + std::to_string(n));
      EXPECT_EQ(reqs[n].body.size(), 300000u) << "try " << n;
      EXPECT_EQ(reqs[n].headers.Get("User-Agent"), kUserAgent);
    }
    // Every try of one call reaches the fake server over the same connection.
    EXPECT_EQ(srv.Connections(), 1u) << c.status;
  }
}

// The overall limit and the back-off waits run on the clock the builder was given.
TEST(DefaultClientTest, LimitsAndWaitsRunOnTheBuildersClock) {
  httpfake::Server srv;
  srv.On("GET", "/stall", Reply::Stalled());
  srv.On("GET", "/busy", {Status(503), Status(503), Status(200)});
  clocking::FakeClock clock;
  const clocking::Time start = clock.Now();
  httpcx::ClientBuilder b = NewClientBuilder(TestingSwitches{}, kUserAgent, &clock);
  EXPECT_EQ(b.clock(), &clock);

  // Built without TestBuilder, so the one-hour overall limit stays and no retry follows the cut.
  core::Result<httpc::ResponsePtr> cut = core::New("not run");
  std::thread call([&] {
    cut = b.WithNoRepeat().Build().Do(
        httpc::NewRequest(core::Context::Background(), "GET", srv.Url() + "/stall"));
  });
  // Waits in real time for the request to arrive, then for its one pending timer, before moving
  // the clock. Advancing earlier would move time before the deadline exists.
  ASSERT_TRUE(srv.WaitForRequests(1, 5s));
  clock.BlockUntil(1);
  // 3600 s is the builder's default overall limit (see BuilderFollowsTheConfiguration).
  clock.Advance(3600s);
  call.join();
  ASSERT_THAT(cut, tmtest::ErrorIs(core::kDeadlineExceeded));

  // Two back-offs (1 s, then 2 s) elapse on the fake clock.
  auto r = Drive(clock, TestBuilder(clock).Build(),
                 httpc::NewRequest(core::Context::Background(), "GET", srv.Url() + "/busy"));
  ASSERT_OK(r);
  EXPECT_EQ((*r)->status, 200);
  (void)(*r)->body->Close();
  EXPECT_GE(clock.Now() - start, 3600s + 2h);
}

// Per call the builder replaces the caller's X-Request-ID with a fresh id, and it appends the
// caller's own User-Agent after its own, separated by a space.
TEST(DefaultClientTest, CallsGetFreshIdsAndKeepTheCallersUserAgent) {
  httpfake::Server srv;
  srv.On("GET", "/", Status(200));
  clocking::FakeClock clock;
  httpc::Client client = TestBuilder(clock).Build();
  for (int i = 0; i < 2; ++i) {
    auto req = httpc::NewRequest(core::Context::Background(), "GET", srv.Url() + "/");
    req.header.Set("X-Request-ID", "caller-set");
    if (i == 1) req.header.Set("User-Agent", "probe/2");
    auto r = client.Do(req);
    ASSERT_OK(r);
    (void)(*r)->body->Close();
  }
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].headers.Get("X-Request-ID"), reqs[1].headers.Get("X-Request-ID"));
  // rfind with position 0 only tests whether the sent id starts with the caller's value.
  EXPECT_EQ(reqs[0].headers.Get("X-Request-ID").rfind("caller-set", 0), std::string::npos);
  EXPECT_EQ(reqs[0].headers.Get("User-Agent"), kUserAgent);
  EXPECT_EQ(reqs[1].headers.Get("User-Agent"), std::string(kUserAgent) + " probe/2");
}

TEST(DefaultClientTest, StalledResponseIsCutByTheActivityTimeout) {
  httpfake::Server srv;
  // The first reply is held for an hour of fake time; the second comes at once.
  srv.On("GET", "/", {Status(200).After(std::chrono::hours(1)), Status(200)});
  clocking::FakeClock clock;
  // keep_activity leaves the real activity time-outs in place, which arm one timer per try.
  httpc::Client client = TestBuilder(clock, {}, /*keep_activity=*/true).Build();
  core::Result<httpc::ResponsePtr> out = core::New("not run");
  std::thread t([&] {
    out = client.Do(httpc::NewRequest(core::Context::Background(), "GET", srv.Url() + "/"));
  });
  EXPECT_TRUE(tmtest::Eventually([&] { return !srv.Requests().empty(); }, 10s));
  clock.BlockUntil(1);  // the first try's activity timer (60 s within 10 %)
  // 66 s = 60 s × 1.1, the top of the jitter band, so the first try is cut whatever jitter it
  // drew.
  clock.Advance(66s);
  clock.BlockUntil(1);  // the back-off
  // The 1 s back-off, after which the second try gets the immediate reply.
  clock.Advance(1s);
  t.join();
  ASSERT_OK(out);
  EXPECT_EQ((*out)->status, 200);
  EXPECT_EQ(srv.Requests().size(), 2u);
}

// The fake clock is never advanced, so only the cancel can end the call. Do must return within 100
// ms of real time after the cancel, with no second try.
TEST(DefaultClientTest, CancelledContextEndsTheCallPromptly) {
  httpfake::Server srv;
  srv.On("GET", "/", Status(200).After(std::chrono::hours(1)));
  clocking::FakeClock clock;
  httpc::Client client = TestBuilder(clock, {}, true).Build();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::chrono::steady_clock::time_point cancelled_at;
  // The init-capture copies cancel because C++17 lambdas cannot capture structured bindings.
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(tmtest::Eventually([&] { return !srv.Requests().empty(); }, 10s));
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  auto r = client.Do(httpc::NewRequest(ctx, "GET", srv.Url() + "/"));
  auto ended_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_THAT(r, tmtest::ErrorIs(core::kCanceled));
  EXPECT_LT(ended_at - cancelled_at, 100ms);
  EXPECT_EQ(srv.Requests().size(), 1u);
}

// With every logging switch on, each try writes a "send request" and "got response" pair under
// logger "rt", tagged with the call's id. Authorization and Set-Cookie values stay out of the
// headers, and bodies holding secret values stay out of the body field, while the harmless 503
// body is logged.
TEST(DefaultClientTest, LogsPairedEntriesPerTryWithoutSecrets) {
  httpfake::Server srv;
  srv.On(
      "POST", "/token",
      {Reply::Json(503, "{\"busy\":true}").Header("Set-Cookie", "session=abc"),
       Reply::Json(200, "{\"access_token\":\"tok-secret\"}").Header("Set-Cookie", "session=abc")});
  tmtest::LogCapture logs;
  auto ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
  clocking::FakeClock clock;
  // The first field is the one the certificate test uses for insecure TLS; it stays off, and the
  // other four are set.
  TestingSwitches all{false, true, true, true, true};
  httpc::Client client = TestBuilder(clock, all).Build();

  auto req = httpc::NewRequest(ctx, "POST", srv.Url() + "/token",
                               "grant_type=client_credentials&client_secret=s3cr3t");
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("Authorization", "Basic dXNlcjpwYXNz");
  auto r = Drive(clock, client, req);
  ASSERT_OK(r);
  EXPECT_EQ(*httpc::ReadAll(*(*r)->body), "{\"access_token\":\"tok-secret\"}");

  std::vector<std::string> sends, gots;
  for (const auto& rec : logs.Records()) {
    if (rec.logger != "rt") continue;
    auto id = tmtest::LogCapture::FieldJSON(rec, "request-id");
    ASSERT_TRUE(id) << rec.message;
    if (rec.message == "send request") sends.push_back(*id);
    if (rec.message == "got response") gots.push_back(*id);
    auto headers = tmtest::LogCapture::FieldJSON(rec, "headers");
    ASSERT_TRUE(headers) << rec.message;
    EXPECT_EQ(headers->find("dXNlcjpwYXNz"), std::string::npos) << *headers;
    EXPECT_EQ(headers->find("session=abc"), std::string::npos) << *headers;
    auto body = tmtest::LogCapture::FieldJSON(rec, "body");
    if (body) {
      EXPECT_EQ(body->find("secret"), std::string::npos) << *body;
      EXPECT_EQ(body->find("tok-"), std::string::npos) << *body;
    }
  }
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends, gots);
  // Both tries log the same value: the suffix ".0" or ".1" is not part of the logged id.
  EXPECT_EQ(sends[0], sends[1]);
  EXPECT_EQ(sends[0].size(), 18u);  // the call's id in quotes, without the try suffix
  // The busy answer's body carries nothing secret and is logged.
  bool busy_logged = false;
  for (const auto& rec : logs.Records()) {
    auto body = tmtest::LogCapture::FieldJSON(rec, "body");
    if (rec.message == "got response" && body && body->find("busy") != std::string::npos) {
      busy_logged = true;
    }
  }
  EXPECT_TRUE(busy_logged);
}

// Under default switches no request body is logged, and a response body only for an error status
// with a declared length. With the second and fourth switches on, a body of exactly
// kLoggedBodyLimit bytes is logged on both sides, and one byte more is logged on neither.
TEST(DefaultClientTest, LogsBodiesOnlyWithinTheirSwitchesAndLimits) {
  struct Case {
    TestingSwitches sw;
    int status;
    std::string body;
    bool declared;
    bool request_logged, response_logged;
  };
  const std::string limit(kLoggedBodyLimit, 'a');
  const Case cases[] = {
      {{}, 200, "ok", true, false, false},
      {{}, 404, std::string(100, 'n'), true, false, true},
      {{}, 404, "not declared", false, false, false},
      {{false, true, false, true, false}, 200, limit, true, true, true},
      {{false, true, false, true, false}, 200, limit + "a", true, false, false},
  };
  for (const auto& c : cases) {
    httpfake::Server srv;
    Reply reply = Reply::Status(c.status, c.body);
    // kNoContentLength sends the same reply without a declared length, which alone keeps the "not
    // declared" 404 body out of the log.
    srv.On("PUT", "/", c.declared ? reply : reply.With(Fault::kNoContentLength));
    tmtest::LogCapture logs;
    auto ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
    clocking::FakeClock clock;
    httpc::Client client = TestBuilder(clock, c.sw).Build();
    auto r = client.Do(httpc::NewRequest(ctx, "PUT", srv.Url() + "/", c.body));
    ASSERT_OK(r);
    EXPECT_EQ(*httpc::ReadAll(*(*r)->body), c.body);
    EXPECT_EQ(srv.Requests().at(0).body, c.body);
    auto sent = logs.Find("send request");
    auto got = logs.Find("got response");
    ASSERT_TRUE(sent && got);
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(*sent, "body").has_value(), c.request_logged)
        << c.body.size();
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(*got, "body").has_value(), c.response_logged)
        << c.status << " " << c.body.size();
    // None of these switch sets log request headers, since the third field stays off.
    EXPECT_FALSE(tmtest::LogCapture::FieldJSON(*sent, "headers").has_value());
  }

  // Under a logger at warn nothing is written.
  httpfake::Server srv;
  srv.On("GET", "/", Status(200));
  // A capture at warn level drops the info-level request and response entries even with every
  // switch on.
  tmtest::LogCapture quiet(logcore::Level::kWarn);
  clocking::FakeClock clock;
  auto r =
      TestBuilder(clock, {false, true, true, true, true})
          .Build()
          .Do(httpc::NewRequest(logcore::WithLogger(core::Context::Background(), quiet.logger()),
                                "GET", srv.Url() + "/"));
  ASSERT_OK(r);
  EXPECT_TRUE(quiet.Records().empty());
}

// The wrapper counts requests per status, including 404, leaves the in-flight gauge at 0 once both
// calls end, and records durations. Its labels carry the module and side given to New, "*" for
// endpoint, group and slot, and the method.
TEST(DefaultClientTest, MetricsShowClientFamilies) {
  httpfake::Server srv;
  srv.On("GET", "/ok", Status(200));
  auto metrics = httpmetrics::New("", "prometheus", "client");
  clocking::FakeClock clock;
  httpc::Client client =
      TestBuilder(clock).WithMetrics(httpmetrics::NewRoundTripperWrapper(metrics, {})).Build();
  for (const char* path : {"/ok", "/missing"}) {
    auto r = client.Do(httpc::NewRequest(core::Context::Background(), "GET", srv.Url() + path));
    ASSERT_OK(r);
    (void)(*r)->body->Close();
  }
  std::string text = prometheus::TextSerializer().Serialize(metrics->Collect());
  const std::string labels =
      "module=\"prometheus\",side=\"client\",endpoint=\"*\",group=\"*\",method=\"GET\","
      "slot=\"*\"";
  for (const std::string& want : {
           "http_requests_total{" + labels + ",status=\"200\"} 1",
           "http_requests_total{" + labels + ",status=\"404\"} 1",
           "http_requests_in_flight{" + labels + "} 0",
           "http_request_duration_seconds_count{" + labels + ",status=\"200\"} 1",
       }) {
    // Each wanted series is looked up as a substring of the serialized text, which is printed in
    // full when one is missing.
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

// Lengths up to 1048576 give a first time-out of 60 s; larger or unknown (-1) lengths give 300 s,
// each within ±10 %. For example, 1048577 must land between 270 and 330 s.
TEST(DefaultClientTest, ActivityTimeoutsFollowTheBodySize) {
  auto ctx = core::Context::Background();
  struct Case {
    int64_t length;
    int first_seconds;
  };
  for (const Case c : {Case{0, 60}, Case{1048576, 60}, Case{1048577, 300}, Case{-1, 300}}) {
    httpc::Request req = httpc::NewRequest(ctx, "PUT", "http://h/");
    req.content_length = c.length;
    auto d = ActivityTimeouts(req, clocking::Real())();
    EXPECT_GE(d, std::chrono::seconds(c.first_seconds) * 9 / 10) << c.length;
    EXPECT_LE(d, std::chrono::seconds(c.first_seconds) * 11 / 10) << c.length;
  }
  // The time left to a gateway deadline is measured on the given clock.
  clocking::FakeClock clock;
  auto with_deadline = WithGatewayDeadline(ctx, clock.Now() + 42s);
  auto left = ActivityTimeouts(httpc::NewRequest(with_deadline, "GET", "http://h/"), &clock);
  // Each call reads the fake clock anew: 42 s left now, 2 s left after 40 s pass.
  EXPECT_EQ(left(), 42s);
  clock.Advance(40s);
  EXPECT_EQ(left(), 2s);
}

TEST(DefaultClientTest, VerifiesServerCertificatesUnlessTold) {
  httpfake::Server::Options o;
  o.tls = true;
  httpfake::Server srv(o);
  srv.On("GET", "/", Status(200));
  // In a directory of this test's own, removed with it.
  tmtest::TempDir dir;
  // The fake TLS server's own CA certificate, written to a file for WithCAFile.
  const std::string ca_file = dir.Write("ca.pem", srv.CaPem());
  struct Case {
    std::string name;
    bool insecure;
    bool with_ca;
    bool ok;
  };
  const Case cases[] = {
      {"unknown CA refused", false, false, false},
      {"insecure switch", true, false, true},
      {"trusted CA", false, true, true},
  };
  for (const auto& c : cases) {
    clocking::FakeClock clock;
    // {c.insecure} sets only the first switch. WithNoRepeat makes a refused handshake fail at
    // once, without waiting for back-offs on a clock nobody advances.
    httpcx::ClientBuilder b = TestBuilder(clock, {c.insecure}).WithNoRepeat();
    if (c.with_ca) b = b.WithCAFile(ca_file);
    auto r = b.Build().Do(httpc::NewRequest(core::Context::Background(), "GET", srv.Url() + "/"));
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "" : r.error().text());
    if (r.ok()) (void)(*r)->body->Close();
  }
}

// From a whole config: testing.insecure_tls maps to insecure(). The defaults are a 3600 s overall
// limit, 10 tries and try ids chained as "<id>.<n>".
TEST(DefaultClientTest, BuilderFollowsTheConfiguration) {
  config::Config cfg;
  cfg.testing.insecure_tls = true;
  cfg.testing.log_request_headers = true;
  httpcx::ClientBuilder b = NewClientBuilder(cfg, "tethermill/0.0.0+0", clocking::Real());
  EXPECT_TRUE(b.insecure());
  EXPECT_EQ(b.clock(), clocking::Real());
  EXPECT_EQ(b.user_agent(), "tethermill/0.0.0+0");
  EXPECT_EQ(b.timeout(), std::chrono::seconds(3600));
  ASSERT_TRUE(b.repeat_options());
  EXPECT_EQ(b.repeat_options()->max_tries, 10);
  EXPECT_EQ(b.repeat_options()->chain_request_id("ID", 3), "ID.3");
  // Derived builders share the retry options; dropping them leaves the original intact.
  EXPECT_FALSE(b.WithNoRepeat().repeat_options());
  EXPECT_EQ(b.WithTimeout(std::chrono::seconds(5)).repeat_options(), b.repeat_options());
  // An empty config leaves certificate checks on.
  EXPECT_FALSE(NewClientBuilder(config::Config{}, "x", clocking::Real()).insecure());
}

}  // namespace
}  // namespace zvchttp
