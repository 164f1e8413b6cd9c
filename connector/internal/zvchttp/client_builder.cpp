/*
 * Builds the connector's HTTP client builder: retries, per-call activity time-outs and logging
 * rules from the testing switches. A gateway deadline stored in a request's context overrides the
 * size-based time-outs. The config overload copies the five testing keys and calls the
 * switch-based one.
 */
#include "connector/internal/zvchttp/client_builder.h"

#include <chrono>

#include "pkg/clocking/clock.h"

namespace zvchttp {

namespace {
// The key is private to this file, so only WithGatewayDeadline can set the value that
// GatewayDeadline reads.
const core::ContextKey<core::TimePoint> kGatewayDeadline{};
constexpr int64_t kLargeBody = 1 << 20;
}  // namespace

std::optional<core::TimePoint> GatewayDeadline(const core::Context& ctx) {
  const core::TimePoint* t = ctx.Value(kGatewayDeadline);
  if (!t) return std::nullopt;
  return *t;
}

core::Context WithGatewayDeadline(const core::Context& ctx, core::TimePoint deadline) {
  return core::WithValue(ctx, kGatewayDeadline, deadline);
}

mwrepeat::DurationGenerator ActivityTimeouts(const httpc::Request& req, clocking::Clock* clock) {
  using namespace std::chrono_literals;
  // A gateway deadline wins even for a large body. Each generated time-out is the time left at
  // that moment, so later tries get less.
  if (auto d = GatewayDeadline(req.ctx)) {
    core::TimePoint deadline = *d;
    return [deadline, clock] { return clock->Until(deadline); };
  }
  // A negative length means unknown and counts as large. A body of exactly 1048576 bytes still
  // takes the default; one of 1048577 takes the long sequence.
  if (req.content_length > kLargeBody || req.content_length < 0) {
    return mwrepeat::ExponentialSequence(300s, 900s, 2, 0.1);
  }
  return mwrepeat::DefaultExponentialRequestTimeout(req);
}

mwlogf::Options LoggingOptions(const TestingSwitches& t) {
  mwlogf::Options o;
  auto req_filter = mwlogf::FilterRequestByContentLength(kLoggedBodyLimit);
  auto resp_filter = mwlogf::FilterResponseByContentLength(kLoggedBodyLimit);
  o.need_request_body = [on = t.log_request_body, req_filter](const httpc::Request& r) {
    return on && req_filter(r);
  };
  o.need_response_body = [on = t.log_response_body, resp_filter](const httpc::Response& r) {
    // A response status outside 2xx logs its body even with the switch off: a 404 body of 1000
    // bytes is logged, while a 200 body is logged only when switched on. The size filter applies
    // either way.
    return (on || r.status < 200 || r.status > 299) && resp_filter(r);
  };
  o.need_request_headers = [on = t.log_request_headers](const httpc::Request&) { return on; };
  o.need_response_headers = [on = t.log_response_headers](const httpc::Response&) { return on; };
  return o;
}

httpcx::ClientBuilder NewClientBuilder(const TestingSwitches& testing, std::string user_agent,
                                       clocking::Clock* clock) {
  auto repeat = std::make_shared<mwrepeat::Options>();
  repeat->max_tries = 10;
  repeat->chain_request_id = reqrepeat::JoinRequestIDWithWithAttempt('.');
  repeat->deadline = mwrepeat::Deadline;
  // The clock is captured as a raw pointer, so it must outlive every client built.
  repeat->timeout_func = [clock](const httpc::Request& req) {
    return ActivityTimeouts(req, clock);
  };
  return httpcx::ClientBuilder(clock)
      .WithInsecure(testing.insecure_tls)
      .WithLoggingOptions(LoggingOptions(testing))
      .WithUserAgent(std::move(user_agent))
      .WithTimeout(std::chrono::seconds(3600))
      .WithRepeatOptions(std::move(repeat));
}

}  // namespace zvchttp

namespace zvchttp {

httpcx::ClientBuilder NewClientBuilder(const config::Config& cfg, std::string user_agent,
                                       clocking::Clock* clock) {
  TestingSwitches t;
  t.insecure_tls = cfg.testing.insecure_tls;
  t.log_request_body = cfg.testing.log_request_body;
  t.log_request_headers = cfg.testing.log_request_headers;
  t.log_response_body = cfg.testing.log_response_body;
  t.log_response_headers = cfg.testing.log_response_headers;
  return NewClientBuilder(t, std::move(user_agent), clock);
}

}  // namespace zvchttp
