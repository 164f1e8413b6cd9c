/*
 * Supplies the retry policy and attempt time-out factory for the connector's OpenStack clients;
 * calling the factory's result repeatedly yields successive attempt time-outs.
 */
#include "connector/internal/openstack/sdi/connector_settings.h"

#include "pkg/repeatx/exponential_timeout.h"

namespace sdi {

using namespace std::chrono_literals;

std::vector<RetryOption> ConnectorRetryOptions() {
  return {ExponentialBackoff(1s, 60s, 2, 0), repeatx::SetErrorsTimeBudget(900s)};
}

TimeoutFactory ConnectorRequestTimeouts() {
  return [] {
    // A fresh builder per call, so each operation's sequence starts again at 900 s instead of
    // continuing another's.
    return repeatx::ExponentialTimeoutBuilder{
        .min = 900s, .max = 1800s, .multiplier = 2, .jitter = 0.1}
        .Result();
  };
}

}  // namespace sdi
