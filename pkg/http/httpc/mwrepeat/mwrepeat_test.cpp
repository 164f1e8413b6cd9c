/*
 * Tests the retrying middleware against a scripted next stage (FakeNext) and a fake clock, so no
 * test waits in real time. FakeNext picks each try's answer by how many tries it has seen, and
 * records each request, each body it read and each response body's closed flag for later checks.
 * Short tests use Drive to let every back-off pass at once. Timing tests run the call on a thread
 * and step the clock with BlockUntil and Advance.
 */
#include "pkg/http/httpc/mwrepeat/mwrepeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "pkg/clocking/fake_clock.h"
#include "pkg/http/httpc/send_once.h"
#include "pkg/logcore/context.h"
#include "testing/clock_driver.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace mwrepeat {
namespace {

using namespace std::chrono_literals;

// A scripted next stage: answers try n with the n-th entry (the last one repeats) and records
// what each try carried.
struct FakeNext {
  // One scripted answer: a response with `status`, or `err` when it is set, or a stall.
  struct Step {
    int status = 200;
    // When set, it is returned as the try's error and `status` is unused.
    core::Error err;
    bool stall = false;  // waits until the try's context ends
  };
  explicit FakeNext(std::vector<Step> s) : steps(std::move(s)) {}
  std::vector<Step> steps;
  std::mutex mu;
  std::condition_variable cv;
  // Every request received, in order; its size is the try count and picks the next step.
  std::vector<httpc::Request> seen;
  std::vector<std::string> bodies;
  // One flag per response handed back, set when its body is closed; error and stall steps add
  // none.
  std::vector<std::shared_ptr<bool>> closed;

  httpc::Sender Sender() {
    return [this](const httpc::Request& req) -> core::Result<httpc::ResponsePtr> {
      std::string body;
      // The body is read before the lock is taken, so each try's copy of the payload is recorded
      // as that try saw it.
      if (req.body) body = *httpc::ReadAll(*req.body);
      Step s;
      {
        std::lock_guard lock(mu);
        // Clamped to the last step: with {503, 200}, try 0 gets 503 and every later try gets 200.
        s = steps[std::min(seen.size(), steps.size() - 1)];
        seen.push_back(req);
        bodies.push_back(body);
        // Wakes WaitTries, which waits on the try count under the same mutex.
        cv.notify_all();
      }
      if (s.stall) {
        // Returns only once the middleware or the caller ends this try's context, then reports the
        // context's error as a failed send.
        req.ctx.Done().Wait();
        return core::Wrap(req.ctx.Err(), "failed to send");
      }
      if (s.err) return s.err;
      auto resp = std::make_shared<httpc::Response>();
      resp->status = s.status;
      // Shared between the body and `closed`, so a test can see the close after the middleware has
      // dropped the response.
      auto flag = std::make_shared<bool>(false);
      struct Tracked : httpc::Body {
        std::shared_ptr<bool> f;
        // Reports zero bytes: every response body is empty.
        core::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
        core::Error Close() override {
          *f = true;
          return {};
        }
      };
      auto b = std::make_shared<Tracked>();
      b->f = flag;
      resp->body = b;
      {
        std::lock_guard lock(mu);
        closed.push_back(flag);
      }
      return resp;
    };
  }
  size_t Tries() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  void WaitTries(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return seen.size() >= n; });
  }
};

// A generator that gives the same duration on every call.
DurationGenerator Fixed(Duration d) {
  return [d] { return d; };
}

// Options whose waits run on `clock`; no activity time-out unless a test sets one.
Options TestOptions(clocking::FakeClock& clock, int tries) {
  Options o;
  o.max_tries = tries;
  o.clock = &clock;
  o.timeout_func = [](const httpc::Request&) { return Fixed(0s); };
  // Each try's id is the caller's id, '.', then the try index from 0.
  o.chain_request_id = reqrepeat::JoinRequestIDWithWithAttempt('.');
  return o;
}

// Runs the call and lets every back-off elapse at once.
core::Result<httpc::ResponsePtr> Drive(clocking::FakeClock& clock, const httpc::Sender& s,
                                       const httpc::Request& req) {
  // Starts as an error, so a call that never ran cannot pass as a success.
  core::Result<httpc::ResponsePtr> out = core::New("not run");
  tmtest::AdvanceUntilDone(clock, [&] { out = s(req); });
  return out;
}

TEST(RetryTest, RepeatsConnectionAndServerErrorsOnly) {
  struct Case {
    FakeNext::Step step;
    size_t tries;
  };
  // With 3 tries, 500, 502, 503 and a connection error are tried 3 times, while 501, 404 and 200
  // are tried once; the result is the last outcome.
  const Case cases[] = {
      {{501, {}}, 1},
      {{500, {}}, 3},
      {{502, {}}, 3},
      {{503, {}}, 3},
      {{404, {}}, 1},
      {{200, {}}, 1},
      {{0, core::New("connection reset")}, 3},
  };
  for (const auto& c : cases) {
    clocking::FakeClock clock;
    FakeNext next{{c.step}};
    auto s = New(TestOptions(clock, 3))(next.Sender());
    auto r = Drive(clock, s, httpc::NewRequest(core::Context::Background(), "GET", "http://h/"));
    EXPECT_EQ(next.Tries(), c.tries) << c.step.status;
    if (c.step.err) {
      // The error must come back as the stage returned it, not wrapped.
      ASSERT_THAT(r, tmtest::ErrorIsExactly(c.step.err));
    } else {
      ASSERT_OK(r);
      EXPECT_EQ((*r)->status, c.step.status);
    }
  }
}

// Calls that hand out or claim something are sent once: the failure of the only try is the
// result, whether it is an error, a server error or a lost answer.
TEST(RetryTest, SingleTryContextSendsOnce) {
  const FakeNext::Step steps[] = {
      {500, {}},
      {503, {}},
      {0, core::New("connection reset")},
  };
  for (const auto& step : steps) {
    clocking::FakeClock clock;
    // The 200 would answer a second try, so seeing the failing status proves only one try was
    // made.
    FakeNext next{{step, {200, {}}}};
    auto s = New(TestOptions(clock, 3))(next.Sender());
    core::Context ctx = httpc::WithSendOnce(core::Context::Background());
    EXPECT_TRUE(httpc::IsSendOnce(ctx));
    auto r = Drive(clock, s, httpc::NewRequest(ctx, "POST", "http://h/"));
    EXPECT_EQ(next.Tries(), 1u) << step.status;
    if (step.err) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_OK(r);
      EXPECT_EQ((*r)->status, step.status);
    }
  }
  // Background itself carries no send-once mark.
  EXPECT_FALSE(httpc::IsSendOnce(core::Context::Background()));
}

TEST(RetryTest, TenServerErrorsGiveSuffixedIdsAndReturnTheLastResponse) {
  clocking::FakeClock clock;
  FakeNext next{{{503, {}}}};
  auto s = New(TestOptions(clock, 10))(next.Sender());
  // A body given as a string comes with get_body, so each of the ten tries reads the full payload
  // again.
  auto req = httpc::NewRequest(core::Context::Background(), "POST", "http://h/", "payload");
  req.header.Set("X-Request-ID", "ABCDEFGHIJKLMNOP");
  auto r = Drive(clock, s, req);
  ASSERT_OK(r);
  EXPECT_EQ((*r)->status, 503);
  ASSERT_EQ(next.Tries(), 10u);
  for (int n = 0; n < 10; ++n) {
    // Try n carries the original id plus "." and n: the first ends in ".0", the tenth in ".9".
    EXPECT_EQ(next.seen[n].header.Get("X-Request-ID"), "ABCDEFGHIJKLMNOP." + std::to_string(n));
    EXPECT_EQ(next.bodies[n], "payload") << n;
  }
  // Every response but the returned one was closed.
  for (int n = 0; n < 9; ++n) EXPECT_TRUE(*next.closed[n]) << n;
  // The tenth response is handed to the caller, so its body is left open for the caller to close.
  EXPECT_FALSE(*next.closed[9]);

  // A request without an id keeps none.
  FakeNext plain{{{503, {}}}};
  // The clock is reused; this call's back-offs pass the same way.
  auto s2 = New(TestOptions(clock, 2))(plain.Sender());
  (void)Drive(clock, s2, httpc::NewRequest(core::Context::Background(), "GET", "http://h/"));
  for (const auto& seen : plain.seen) EXPECT_FALSE(seen.header.Has("X-Request-ID"));
}

TEST(RetryTest, BodiesThatCannotBeCopiedAreRefused) {
  clocking::FakeClock clock;
  FakeNext next{{{503, {}}}};
  auto s = New(TestOptions(clock, 3))(next.Sender());
  auto req = httpc::NewStreamingRequest(core::Context::Background(), "POST", "http://h/",
                                        httpc::MakeBytesBody("stream"), -1);
  // Called without Drive: the refusal comes before any try or wait.
  auto r = s(req);
  ASSERT_THAT(r,
              tmtest::ErrorTextIs(
                  "failed to use retrying middleware: Options.RequestBodyHook is left default and "
                  "http.Request.GetBody is not specified"));
  EXPECT_EQ(next.Tries(), 0u);
}

TEST(RetryTest, LogsEachRetryAndNothingForASingleTry) {
  tmtest::LogCapture logs;
  auto ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
  clocking::FakeClock clock;
  // One failed try, then success: exactly one retry and one log record.
  FakeNext next{{{503, {}}, {200, {}}}};
  auto s = New(TestOptions(clock, 3))(next.Sender());
  auto req = httpc::NewRequest(ctx, "GET", "http://h/");
  req.header.Set("X-Request-ID", "ID");
  ASSERT_OK(Drive(clock, s, req));
  auto rec = logs.Find("request will be retried");
  ASSERT_TRUE(rec);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "status-code"), "503");
  // The record names the try that failed, "ID.0", as a JSON string.
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "request-id"), "\"ID.0\"");

  logs.Clear();
  FakeNext once{{{503, {}}}};
  // With max_tries 1 there is no back-off, so the call can run without the clock being driven.
  auto single = New(TestOptions(clock, 1))(once.Sender());
  auto r = single(httpc::NewRequest(ctx, "GET", "http://h/"));
  ASSERT_OK(r);
  EXPECT_EQ(once.Tries(), 1u);
  EXPECT_TRUE(logs.Messages().empty());
}

TEST(RetryTest, ActivityTimeoutCutsAStalledTryAndGrows) {
  clocking::FakeClock clock;
  // Two stalling tries, then an answer.
  FakeNext next{{{0, {}, true}, {0, {}, true}, {200, {}}}};
  Options o = TestOptions(clock, 3);
  o.delay_func = [] { return Fixed(1s); };
  o.timeout_func = [](const httpc::Request&) {
    // Shared across calls of the generator: the first try gets 10 s, the second 20 s, the third 40
    // s.
    auto v = std::make_shared<Duration>(10s);
    return DurationGenerator([v] {
      Duration d = *v;
      *v *= 2;
      return d;
    });
  };
  auto s = New(o)(next.Sender());
  core::Result<httpc::ResponsePtr> out = core::New("not run");
  std::thread t(
      [&] { out = s(httpc::NewRequest(core::Context::Background(), "GET", "http://h/")); });

  next.WaitTries(1);
  // 9 s into a 10 s time-out the try is still going.
  clock.Advance(9s);
  EXPECT_FALSE(next.seen[0].ctx.Done().Fired());
  clock.Advance(1s);
  EXPECT_TRUE(next.seen[0].ctx.Done().Fired());
  // The try's context ends with the middleware's own time-out error, not a cancellation.
  EXPECT_TRUE(core::Is(next.seen[0].ctx.Err(), kRequestActivityTimeout));

  clock.BlockUntil(1);  // the back-off
  clock.Advance(1s);
  next.WaitTries(2);
  // 19 s into the second try's 20 s time-out.
  clock.Advance(19s);  // the second try has twice the time
  EXPECT_FALSE(next.seen[1].ctx.Done().Fired());
  clock.Advance(1s);
  EXPECT_TRUE(next.seen[1].ctx.Done().Fired());

  clock.BlockUntil(1);
  clock.Advance(1s);
  t.join();
  ASSERT_OK(out);
  EXPECT_EQ((*out)->status, 200);
  // The answered try's context lives while its body is read and ends when it is closed.
  const core::Context last = next.seen[2].ctx;
  EXPECT_FALSE(last.Done().Fired());
  (void)(*out)->body->Close();
  EXPECT_TRUE(last.Done().Fired());
}

TEST(RetryTest, ActivityHoldKeepsTheTryGoingAndRearmsItsTimeOutInFull) {
  clocking::FakeClock clock;
  Options o = TestOptions(clock, 1);
  o.timeout_func = [](const httpc::Request&) { return Fixed(10s); };
  std::mutex mu;
  std::condition_variable cv;
  // Steps the stage and the test through the hold; both sides wait for a phase at least as high.
  int phase = 0;  // 1: holding, 2: told to let go, 3: let go
  auto set = [&](int p) {
    std::lock_guard lock(mu);
    phase = p;
    cv.notify_all();
  };
  auto wait = [&](int p) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return phase >= p; });
  };
  core::Context try_ctx;
  auto s = New(o)([&](const httpc::Request& req) -> core::Result<httpc::ResponsePtr> {
    try_ctx = req.ctx;
    {
      // While this hold lives, the try's time-out must not fire.
      ActivityHold hold(req.ctx);
      set(1);
      wait(2);
    }
    set(3);
    // After the hold is gone, the stage waits for the rearmed time-out to end the try.
    req.ctx.Done().Wait();
    return core::Wrap(req.ctx.Err(), "failed to send");
  });
  core::Result<httpc::ResponsePtr> out = core::New("not run");
  std::thread t(
      [&] { out = s(httpc::NewRequest(core::Context::Background(), "GET", "http://h/")); });

  wait(1);
  // Ten times the 10 s time-out passes while the hold is in place.
  clock.Advance(100s);
  EXPECT_FALSE(try_ctx.Done().Fired()) << "held work outlasts the try's time-out";
  set(2);
  wait(3);
  // The time-out counts again from zero after the hold ends: 9 s is not enough, 10 s is.
  clock.Advance(9s);
  EXPECT_FALSE(try_ctx.Done().Fired()) << "the time-out starts again in full";
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(core::Is(try_ctx.Err(), kRequestActivityTimeout));
  // With one try, the time-out error becomes the call's result.
  EXPECT_THAT(out, tmtest::ErrorIs(kRequestActivityTimeout));

  // Outside a try with a time-out a hold does nothing.
  { ActivityHold none(core::Context::Background()); }
}

TEST(RetryTest, CallerContextEndingDuringBackOffEndsTheCall) {
  clocking::FakeClock clock;
  FakeNext next{{{503, {}}}};
  auto s = New(TestOptions(clock, 10))(next.Sender());
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  core::Result<httpc::ResponsePtr> out = core::New("not run");
  // The context is copied into the thread, so the test's own handle stays usable after the thread
  // starts.
  std::thread t([&, ctx = ctx] { out = s(httpc::NewRequest(ctx, "GET", "http://h/")); });
  // Waits until the first try is done and the call sits in its back-off before cancelling.
  clock.BlockUntil(1);
  cancel();
  t.join();
  // The call's result is the cancellation, not the 503 from the first try.
  ASSERT_THAT(out, tmtest::ErrorIsExactly(core::kCanceled));
  // The 503 response is closed even though the call ended in an error.
  EXPECT_TRUE(*next.closed[0]);
}

TEST(RetryTest, AClockMustBeGiven) {
  Options o;
  o.max_tries = 3;
  EXPECT_THROW(New(o), std::logic_error);
  // WithDefaults leaves the clock null; only New refuses it.
  EXPECT_EQ(o.WithDefaults().clock, nullptr) << "no silent fallback to the real clock";
}

TEST(RetryTest, DefaultsWithoutTriesLimitUseABudget) {
  Options o = Options{}.WithDefaults();
  // No try limit gives a 180 s budget; a limit of 10 gives none (0 s).
  EXPECT_EQ(o.overall_timeout, 180s);
  Options limited;
  limited.max_tries = 10;
  EXPECT_EQ(limited.WithDefaults().overall_timeout, 0s);

  // The budget ends the call with the last outcome once the back-off would pass it.
  clocking::FakeClock clock;
  FakeNext next{{{503, {}}}};
  // max_tries 0 means no limit, so only the 5 s budget ends the call.
  Options b = TestOptions(clock, 0);
  b.overall_timeout = 5s;
  b.delay_func = [] { return Fixed(2s); };
  auto s = New(b)(next.Sender());
  core::Result<httpc::ResponsePtr> out = core::New("not run");
  std::thread t(
      [&] { out = s(httpc::NewRequest(core::Context::Background(), "GET", "http://h/")); });
  // Tries at 0 s, 2 s and 4 s; the third wait would end at 6 s, past the 5 s budget, so the loop
  // moves the clock three times and the call returns the last 503.
  for (int i = 0; i < 3; ++i) {
    clock.BlockUntil(1);
    clock.Advance(2s);
  }
  t.join();
  ASSERT_OK(out);
  EXPECT_EQ((*out)->status, 503);
  EXPECT_EQ(next.Tries(), 3u);  // at 0 s, 2 s and 4 s; the third wait stops at 5 s
}

TEST(RetryTest, DefaultActivityTimeoutsGrowToTheirCap) {
  auto g = DefaultExponentialRequestTimeout(httpc::Request{});
  // Each step doubles from 60 s and is capped at 600 s; each value may be up to 10% either side.
  const int want[] = {60, 120, 240, 480, 600, 600};
  for (int w : want) {
    Duration d = g();
    EXPECT_GE(d, std::chrono::duration_cast<Duration>(std::chrono::duration<double>(w * 0.9)));
    EXPECT_LE(d, std::chrono::duration_cast<Duration>(std::chrono::duration<double>(w * 1.1)));
  }
}

}  // namespace
}  // namespace mwrepeat
