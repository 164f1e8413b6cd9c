/*
 * Each client option is a closure that sets one field of `options` when it is applied.
 * ExponentialBackoff instead returns a retry option that puts a new back-off generator into the
 * delay options each time it is applied, so operations never share one.
 */
#include "connector/internal/openstack/sdi/options.h"

namespace sdi {

RetryOption ExponentialBackoff(clocking::Duration initial, clocking::Duration max,
                               double multiplier, double jitter) {
  return [=](repeatx::DelayOptions& o) {
    o.backoff = repeatx::ExponentialBackoff(initial, max, multiplier, jitter);
  };
}

ClientOption WithRetryOptions(std::vector<RetryOption> retry_options) {
  // Each application copies the captured vector, so one option can be applied to several `options`
  // objects.
  return [ro = std::move(retry_options)](options& o) { o.retry_options = ro; };
}

ClientOption WithRequestTimeoutFactory(TimeoutFactory factory) {
  return [f = std::move(factory)](options& o) { o.request_timeout_factory = f; };
}

ClientOption WithOperationMetrics(std::shared_ptr<Metrics> metrics) {
  return [m = std::move(metrics)](options& o) { o.metrics = m; };
}

ClientOption WithCommonEndpointOpts(CommonEndpointOpts opts) {
  return [opts = std::move(opts)](options& o) { o.common_endpoint_opts = opts; };
}

ClientOption WithClock(clocking::Clock* clock) {
  return [clock](options& o) { o.clock = clock; };
}

}  // namespace sdi
