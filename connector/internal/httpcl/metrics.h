// The HTTP client metrics of the three cluster clients: the OpenStack operation and request
// metrics, and the request metrics of the Prometheus and panel clients. One set per process,
// registered by the root unit; the set is itself one collector of the three, in that order.
#pragma once

#include <memory>

#include "connector/internal/openstack/sdi/metrics.h"
#include "pkg/http/httpmetrics/metrics.h"
#include "pkg/scribe/composite_collector.h"

namespace httpcl {

class Metrics final : public scribe::CompositeCollector {
 public:
  Metrics(std::shared_ptr<sdi::Metrics> openstack, std::shared_ptr<httpmetrics::Metrics> prometheus,
          std::shared_ptr<httpmetrics::Metrics> webcp);

  // Families without namespace: module "openstack" (with the operation families), module
  // "prometheus" and module "webcp", all side "client".
  const std::shared_ptr<sdi::Metrics> openstack;
  const std::shared_ptr<httpmetrics::Metrics> prometheus;
  const std::shared_ptr<httpmetrics::Metrics> webcp;
};

std::shared_ptr<Metrics> NewMetrics();

}  // namespace httpcl
