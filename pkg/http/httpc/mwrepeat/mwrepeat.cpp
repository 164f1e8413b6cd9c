/*
 * Wraps a sender so one call may send its request in several tries. Call obtains a way to get
 * fresh copies of the body, then loops. Each try may get its own cancelable context holding an
 * ActivityTimer, which cancels that context with kRequestActivityTimeout once its time runs out.
 * PausingBody and ActivityHold pause that timer through the context, and CancelOnCloseBody keeps a
 * successful try's context alive until the caller closes the response body. Between tries, a
 * back-off waits within the time budget and the caller's context.
 */
#include "pkg/http/httpc/mwrepeat/mwrepeat.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>

#include "pkg/clocking/clock.h"
#include "pkg/context/cancelctx/cancelctx.h"
#include "pkg/http/httpc/owned_response.h"
#include "pkg/http/httpc/send_once.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/jitter/jitter.h"
#include "pkg/logcore/context.h"

namespace mwrepeat {

// Call compares a failed try's context error against this to tell an activity cut from other
// failures.
const core::Error kRequestActivityTimeout = core::New("request activity timeout");

namespace {

const core::ContextKey<core::TimePoint> kDeadlineKey{};

}  // namespace

// The activity timer of one try: armed with the full time-out, paused while the body's own
// reader runs or an ActivityHold lives; armed again in full when the last pause ends.
class ActivityTimer {
 public:
  ActivityTimer(clocking::Clock* clock, Duration timeout, core::CancelCauseFunc cancel)
      : clock_(clock), timeout_(timeout), cancel_(std::move(cancel)) {
    // Fires once after `timeout`, unless stopped or reset first, and ends the try with the
    // activity cause.
    timer_ = clock_->AfterFunc(timeout_, [c = cancel_] { c(kRequestActivityTimeout); });
  }
  void Pause() {
    std::lock_guard lock(mu_);
    // Pauses nest. With two overlapping pauses, the timer stops at the first and is armed again
    // only when both have ended.
    if (++paused_ == 1 && timer_) timer_->Stop();
  }
  void Resume() {
    std::lock_guard lock(mu_);
    // A Resume without a matching Pause is ignored. Rearming always starts the full time-out again
    // and never happens after Stop.
    if (paused_ > 0 && --paused_ == 0 && timer_ && !stopped_) timer_->Reset(timeout_);
  }
  void Stop() {
    std::lock_guard lock(mu_);
    // Keeps a later Resume, such as an ActivityHold ending after the try finished, from rearming
    // the timer.
    stopped_ = true;
    if (timer_) timer_->Stop();
  }

 private:
  clocking::Clock* clock_;
  Duration timeout_;
  core::CancelCauseFunc cancel_;
  std::mutex mu_;
  int paused_ = 0;
  bool stopped_ = false;
  std::unique_ptr<clocking::Timer> timer_;
};

namespace {

// The key through which ActivityHold and the per-try context find the timer of the current try.
const core::ContextKey<std::shared_ptr<ActivityTimer>> kActivityTimerKey{};

// A request body whose reads do not count against the activity time-out.
class PausingBody final : public httpc::Body {
 public:
  PausingBody(httpc::BodyPtr inner, std::shared_ptr<ActivityTimer> timer)
      : inner_(std::move(inner)), timer_(std::move(timer)) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    // Time spent inside the inner read does not count, and the timer restarts in full afterwards.
    timer_->Pause();
    auto r = inner_->Read(buf, n);
    timer_->Resume();
    return r;
  }
  core::Error Close() override {
    timer_->Pause();
    core::Error e = inner_->Close();
    timer_->Resume();
    return e;
  }

 private:
  httpc::BodyPtr inner_;
  std::shared_ptr<ActivityTimer> timer_;
};

// A response body that ends its try's context when the caller closes it.
class CancelOnCloseBody final : public httpc::Body {
 public:
  CancelOnCloseBody(httpc::BodyPtr inner, core::CancelCauseFunc cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  ~CancelOnCloseBody() override {
    // A body dropped without Close still ends its try's context.
    ignoring::Drop(Close(), "a destructor has no one to report it to");
  }
  core::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  core::Error Close() override {
    // The cancel runs only on the first Close; a later Close closes only the inner body.
    if (cancel_) {
      cancel_(core::kCanceled);
      cancel_ = nullptr;
    }
    return inner_->Close();
  }

 private:
  httpc::BodyPtr inner_;
  core::CancelCauseFunc cancel_;
};

DurationGenerator DefaultDelay() {
  // Shared state makes one generator advance on every call. Each DefaultDelay call starts a new 1
  // s, 2 s, 4 s ... sequence.
  auto next = std::make_shared<Duration>(std::chrono::seconds(1));
  return [next] {
    Duration d = *next;
    *next *= 2;
    return d;
  };
}

void CloseBody(httpc::ResponsePtr& resp) {
  if (resp) httpc::Release(*resp);
  resp.reset();
}

}  // namespace

bool NeedToRepeatOnConnectionAndServerError(const httpc::Response* resp, const core::Error& err) {
  // Any error calls for another try. Otherwise 500 and 502 or above do, so 503 repeats while 501
  // and 4xx do not.
  if (err) return true;
  if (!resp) return false;
  return resp->status == 500 || resp->status >= 502;
}

DurationGenerator ExponentialSequence(Duration min, Duration max, double factor, double jitter) {
  // A sequence is made for every call: the jitter comes from one generator per thread,
  // seeded once, not from a fresh one seeded per sequence.
  auto v = std::make_shared<double>(static_cast<double>(min.count()));
  const double maxv = static_cast<double>(max.count());
  return [v, maxv, factor, jitter] {
    std::mt19937_64& rng = jitter::ThreadEngine();
    std::uniform_real_distribution<double> u(-jitter, jitter);
    // out = base × (1 + u) with u in [-jitter, jitter]. Example (60 s, 600 s, 2, 0.1): bases 60,
    // 120, 240, 480, 600, 600 ... each moved by up to 10 %.
    double out = *v + *v * u(rng);
    // Once the base reaches max it stays there.
    if (*v < maxv) *v = std::min(*v * factor, maxv);
    return Duration(static_cast<int64_t>(out));
  };
}

DurationGenerator DefaultExponentialRequestTimeout(const httpc::Request&) {
  return ExponentialSequence(std::chrono::seconds(60), std::chrono::seconds(600), 2, 0.1);
}

std::string OriginalRequestID(const std::string& id, int index) {
  return reqrepeat::OriginalRequestID(id, index);
}

core::Result<reqrepeat::Hooked> NoRequestBodyHook(const httpc::Request& req) {
  return reqrepeat::NoBodyHook(req);
}

ActivityHold::ActivityHold(const core::Context& ctx) {
  // Holds only in a context that Call gave a timer, which happens only for tries with an activity
  // time-out.
  if (const auto* t = ctx.Value(kActivityTimerKey)) timer_ = *t;
  if (timer_) timer_->Pause();
}

ActivityHold::~ActivityHold() {
  if (timer_) timer_->Resume();
}

std::optional<core::TimePoint> Deadline(const core::Context& ctx) {
  const core::TimePoint* t = ctx.Value(kDeadlineKey);
  if (!t) return std::nullopt;
  return *t;
}

core::Context WithDeadline(const core::Context& ctx, core::TimePoint deadline) {
  return core::WithValue(ctx, kDeadlineKey, deadline);
}

Options Options::WithDefaults() const {
  Options o = *this;
  // A call with neither a try limit nor a budget gets a 180 s budget.
  if (o.max_tries <= 0 && o.overall_timeout.count() <= 0) {
    o.overall_timeout = std::chrono::seconds(180);
  }
  if (!o.delay_func) o.delay_func = DefaultDelay;
  if (!o.need_to_repeat) o.need_to_repeat = NeedToRepeatOnConnectionAndServerError;
  if (!o.timeout_func) o.timeout_func = DefaultExponentialRequestTimeout;
  if (!o.request_body_hook) o.request_body_hook = NoRequestBodyHook;
  if (!o.chain_request_id) o.chain_request_id = OriginalRequestID;
  if (!o.deadline) o.deadline = Deadline;
  return o;
}

namespace {

// The outcome of one try.
struct Outcome {
  httpc::ResponsePtr resp;
  core::Error err;
  core::Result<httpc::ResponsePtr> Give() {
    // An outcome with an error closes any body it holds and gives the error alone.
    if (err) {
      CloseBody(resp);
      return err;
    }
    return resp;
  }
};

core::Result<httpc::ResponsePtr> Call(const Options& o, const httpc::Sender& next,
                                      const httpc::Request& in) {
  auto hooked = reqrepeat::DefaultBodyHook(o.request_body_hook)(in);
  if (!hooked.ok()) return hooked.error();
  reqrepeat::CloseGuard closer(hooked->close);

  const httpc::Request& base = hooked->request;
  const core::Context ctx = base.ctx;
  // A request that must reach the server at most once gets one try.
  const bool single_try = httpc::IsSendOnce(ctx);
  const std::string id = base.header.Get("X-Request-ID");
  DurationGenerator timeouts = o.timeout_func(base);
  // The activity time-out is used only when the body can be obtained again. Zero means no timer
  // and no separate try context.
  Duration activity = hooked->get ? timeouts() : Duration(0);
  DurationGenerator delays = o.delay_func();
  const logcore::Logger log = logcore::FromContext(ctx);

  std::optional<core::TimePoint> budget_end;
  if (o.overall_timeout.count() > 0) budget_end = o.clock->Now() + o.overall_timeout;
  if (auto d = o.deadline(ctx)) {
    // The budget ends at the earlier of now plus overall_timeout and the context's deadline.
    if (!budget_end || *d < *budget_end) budget_end = *d;
  }

  // Keeps the previous try's outcome, body still open, during the back-off. It is returned if the
  // budget runs out, the caller's context ends or the next body copy fails.
  Outcome prev;
  bool have_prev = false;
  core::Error last_err;  // the error of the latest try that failed
  for (int n = 0;; ++n) {
    if (core::Error e = ctx.Err()) {
      if (have_prev) return prev.Give();
      return e;
    }
    // A fresh copy of base for each try, so header changes do not pile up across tries.
    httpc::Request req = base;
    core::Context try_ctx = ctx;
    core::CancelCauseFunc cancel_try;
    std::shared_ptr<ActivityTimer> timer;
    if (activity.count() > 0) {
      // The try's context reports the activity time-out as its own error.
      cancelctx::Result c = cancelctx::New(ctx);
      try_ctx = c.ctx;
      cancel_try = c.cancel_with_reason;
      timer = std::make_shared<ActivityTimer>(o.clock, activity, cancel_try);
      try_ctx = core::WithValue(try_ctx, kActivityTimerKey, timer);
    }
    // The first try sends base's body. Later tries get a new copy and log attempt n + 1, so the
    // second try logs "attempt 2". The previous response is closed only once the new body is in
    // hand.
    if (n > 0) {
      try_ctx = logcore::WithLogger(
          try_ctx, logcore::FromContext(try_ctx).With({logcore::Int("attempt", n + 1)}));
      auto body = hooked->get();
      if (!body.ok()) {
        log.Warn(
            "stop retrying the request due to the inability to obtain a copy of the "
            "request body",
            reqrepeat::AppendRequestFields({logcore::NamedErr("reason", body.error())}, req));
        if (timer) timer->Stop();
        if (cancel_try) cancel_try(core::kCanceled);
        return prev.Give();
      }
      req.body = *body;
      CloseBody(prev.resp);
      have_prev = false;
    }
    // The body's own reads are kept off the activity clock.
    if (timer && req.body) req.body = std::make_shared<PausingBody>(req.body, timer);
    req.ctx = try_ctx;
    if (!id.empty()) {
      std::string try_id = o.chain_request_id(id, n);
      // The header is set only when chain_request_id gives a different id for this try index.
      if (try_id != id) req.header.Set("X-Request-ID", try_id);
    }

    auto r = next(req);
    Outcome cur;
    if (r.ok()) {
      cur.resp = std::move(*r);
      if (timer) timer->Stop();
      if (cancel_try) {
        // The response is unshared before its body is replaced. The try context then ends when the
        // caller closes that body, not here.
        cur.resp = httpc::Unshared(std::move(cur.resp));
        cur.resp->body = std::make_shared<CancelOnCloseBody>(cur.resp->body, cancel_try);
      }
    } else {
      cur.err = r.error();
      if (timer) timer->Stop();
      // A failed try's context is ended at once.
      if (cancel_try) cancel_try(core::kCanceled);
    }
    const bool cut_by_activity =
        !r.ok() && try_ctx.Err() && core::Is(try_ctx.Err(), kRequestActivityTimeout);

    // A try cut short by the caller's context reports the last real failure, if any.
    if (cur.err && ctx.Err() && last_err && core::Is(cur.err, ctx.Err())) return last_err;
    if (cur.err) last_err = cur.err;
    // A send-once request gets exactly this try, whatever its outcome.
    if (single_try) return cur.Give();
    bool repeat = !ctx.Err() && o.need_to_repeat(cur.resp.get(), cur.err);
    // Without a way to get a new body copy, no further try can be sent.
    if (repeat && !hooked->get) {
      log.Warn(
          "request will not be retried due to disabled getting a copy of body by request body "
          "hook likely because request body does not implement io.Seeker");
      repeat = false;
    }
    if (!repeat) return cur.Give();
    // Example: with max_tries 3, the try with n = 2 is the last.
    if (o.max_tries > 0 && n + 1 >= o.max_tries) return cur.Give();

    prev = std::move(cur);
    have_prev = true;
    if (!ctx.Err()) {
      std::vector<logcore::Field> fields;
      if (prev.err) {
        fields.push_back(logcore::NamedErr("reason", prev.err));
      } else {
        fields.push_back(logcore::Int("status-code", prev.resp->status));
      }
      log.Warn("request will be retried", reqrepeat::AppendRequestFields(fields, req));
      // The next activity time-out comes from the sequence only after a try was cut by it;
      // otherwise the same length is kept.
      if (cut_by_activity) activity = timeouts();
    }

    // Back-off, bounded by the time budget and the caller's context.
    Duration delay = delays();
    bool budget_ends = false;
    if (budget_end) {
      Duration left = *budget_end - o.clock->Now();
      // When the budget leaves less than the delay, the wait is shortened to what is left, and the
      // previous outcome is then returned without another try.
      if (left <= delay) {
        delay = left;
        budget_ends = true;
      }
    }
    auto wait = o.clock->NewTimer(delay);
    core::Signal fired = wait->Channel();
    // Index 1 is the caller's context ending first; the kept response is closed and the context's
    // error returned.
    int which = core::WaitAny({&fired, &ctx.Done()});
    wait->Stop();
    if (which == 1) {
      CloseBody(prev.resp);
      return ctx.Err();
    }
    if (budget_ends) return prev.Give();
  }
}

}  // namespace

httpc::MiddlewareFunc New(Options options) {
  // A missing clock is caught when the middleware is built, not on the first request.
  if (!options.clock) throw std::logic_error("retry middleware without a clock");
  Options o = options.WithDefaults();
  return [o](httpc::Sender next) -> httpc::Sender {
    // Each request runs its own Call, so the tries, delays and budget are never shared between
    // requests.
    return [o, next](const httpc::Request& req) { return Call(o, next, req); };
  };
}

}  // namespace mwrepeat
