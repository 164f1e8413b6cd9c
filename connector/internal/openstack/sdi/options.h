// The options of an OpenStack client (sdi::Client): retries and per-attempt time-outs of its
// operations, metrics, the endpoint options every facade starts from, and the clock every
// delay, time-out and token reset is measured on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/clocking/clock.h"
#include "pkg/repeatx/delay.h"

namespace sdi {

class Metrics;

// Where a service's endpoint is taken from in the login's catalog. Empty fields match any
// (availability: "public" when empty).
struct EndpointOpts {
  std::string type;
  std::string name;
  std::string region;
  std::string availability;  // "public", "internal" or "admin"
};

// Region and availability that every facade of a client gets where its own are empty.
struct CommonEndpointOpts {
  std::string region;
  std::string availability;
};

// A delay option of the retry facility (back-off, errors time budget). The options are
// applied anew to every operation; a back-off generator given with repeatx::SetBackoff would
// be shared by all of them (each continuing the waits of the others): use ExponentialBackoff.
using RetryOption = repeatx::DelayOption;

// A back-off of min(initial x multiplier^n, max), each wait varied by up to plus or minus
// `jitter` of itself, with a new generator for every operation.
RetryOption ExponentialBackoff(clocking::Duration initial, clocking::Duration max,
                               double multiplier, double jitter);

// Makes a new generator of per-attempt time-outs; each call of a generator gives the next.
using TimeoutFactory = std::function<std::function<clocking::Duration()>()>;

struct options {
  std::vector<RetryOption> retry_options;
  TimeoutFactory request_timeout_factory;
  std::shared_ptr<Metrics> metrics;
  CommonEndpointOpts common_endpoint_opts;
  EndpointOpts identity_endpoint_opts;
  clocking::Duration min_reissue_delay{0};
  clocking::Clock* clock = nullptr;
};

using ClientOption = std::function<void(options&)>;

// Operations are retried with these delay options; none (the default): each runs once.
ClientOption WithRetryOptions(std::vector<RetryOption> retry_options);
// Each attempt of an operation gets its own time-out from a generator made by `factory`.
ClientOption WithRequestTimeoutFactory(TimeoutFactory factory);
ClientOption WithOperationMetrics(std::shared_ptr<Metrics> metrics);
ClientOption WithCommonEndpointOpts(CommonEndpointOpts opts);
// The clock of every wait, time-out and token reset of the client; default: the real clock.
ClientOption WithClock(clocking::Clock* clock);

}  // namespace sdi
