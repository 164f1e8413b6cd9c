/*
 * Builds the process's HTTP client metrics as one composite collector over the OpenStack,
 * Prometheus and panel sets, each also kept as a field for its own client's middleware.
 */
#include "connector/internal/httpcl/metrics.h"

namespace httpcl {

// The base collector is built first, from copies of the parameters, so it keeps its own references
// before the parameters are moved into the fields.
Metrics::Metrics(std::shared_ptr<sdi::Metrics> openstack_metrics,
                 std::shared_ptr<httpmetrics::Metrics> prometheus_metrics,
                 std::shared_ptr<httpmetrics::Metrics> webcp_metrics)
    : scribe::CompositeCollector({openstack_metrics, prometheus_metrics, webcp_metrics}),
      openstack(std::move(openstack_metrics)),
      prometheus(std::move(prometheus_metrics)),
      webcp(std::move(webcp_metrics)) {}

std::shared_ptr<Metrics> NewMetrics() {
  // Each set is made with an empty first argument, which gives families without a namespace.
  return std::make_shared<Metrics>(sdi::NewMetrics(""),
                                   httpmetrics::New("", "prometheus", "client"),
                                   httpmetrics::New("", "webcp", "client"));
}

}  // namespace httpcl
