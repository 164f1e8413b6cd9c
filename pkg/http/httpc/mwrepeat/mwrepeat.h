// The retry middleware: sends the request of one call in up to a fixed number of tries, with an
// exponential back-off between them, an activity time-out per try that grows after each cut,
// a request id per try, and a fresh copy of the body for every try.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/core/context.h"
#include "pkg/http/httpc/middleware.h"
#include "pkg/http/httpc/reqrepeat/reqrepeat.h"

namespace clocking {
class Clock;
}

namespace mwrepeat {

using Duration = std::chrono::nanoseconds;
// Gives the next duration of a sequence each time it is called.
using DurationGenerator = std::function<Duration()>;

struct Options {
  // Total number of tries; zero or less: no limit.
  int max_tries = 0;
  // Time budget of the whole call; zero: none (180 s when max_tries is zero too).
  Duration overall_timeout{0};
  // Makes the back-off generator of one call (default 1 s, 2 s, 4 s ... without a cap).
  std::function<DurationGenerator()> delay_func;
  // Whether a try's outcome calls for another try (the response is nullptr on an error).
  std::function<bool(const httpc::Response*, const core::Error&)> need_to_repeat;
  // The activity time-outs of the tries of one call.
  std::function<DurationGenerator(const httpc::Request&)> timeout_func;
  // How a body that has no copy function is obtained again.
  reqrepeat::BodyHook request_body_hook;
  std::function<std::string(const std::string&, int)> chain_request_id;
  // Time source of the back-off waits, the activity time-outs and the time budget. It has no
  // default: the client builder passes its own; New without one is a programming fault
  // (std::logic_error).
  clocking::Clock* clock = nullptr;
  // A deadline that shortens the time budget.
  std::function<std::optional<core::TimePoint>(const core::Context&)> deadline;

  Options WithDefaults() const;
};

// "request activity timeout": the cause of a try's context when its activity time-out fired.
extern const core::Error kRequestActivityTimeout;

class ActivityTimer;

// Holds the activity time-out of the try that `ctx` belongs to while it lives; when it ends
// the try's time-out starts again in full. For work inside a try that is bounded on its own
// and may outlast one try's limit, such as a series of logins with their own attempts and
// waits below the retrying layer: cut in the middle, the next try would start it all again.
// The caller's context still ends the try. Nothing when `ctx` belongs to no try with an
// activity time-out.
class ActivityHold {
 public:
  explicit ActivityHold(const core::Context& ctx);
  ~ActivityHold();
  ActivityHold(const ActivityHold&) = delete;
  ActivityHold& operator=(const ActivityHold&) = delete;

 private:
  std::shared_ptr<ActivityTimer> timer_;
};

bool NeedToRepeatOnConnectionAndServerError(const httpc::Response* resp, const core::Error& err);
// 60 s, 120 s, 240 s, 480 s, 600 s ... each within plus or minus 10 %.
DurationGenerator DefaultExponentialRequestTimeout(const httpc::Request& req);
// The exponential sequence from `min` to `max` by `factor`, each value spread within plus or
// minus `jitter` of itself.
DurationGenerator ExponentialSequence(Duration min, Duration max, double factor, double jitter);
std::string OriginalRequestID(const std::string& id, int index);
core::Result<reqrepeat::Hooked> NoRequestBodyHook(const httpc::Request& req);

// The deadline stored in a context by WithDeadline.
std::optional<core::TimePoint> Deadline(const core::Context& ctx);
core::Context WithDeadline(const core::Context& ctx, core::TimePoint deadline);

httpc::MiddlewareFunc New(Options options);

}  // namespace mwrepeat
