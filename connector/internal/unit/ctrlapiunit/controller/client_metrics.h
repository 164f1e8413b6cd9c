// ClientMetrics: the HTTP client metrics of the controllers' outbound clients, one set per
// service (side "client"): "bas" for the account-server clients, "zarnvelt-service" for the
// ZVMS clients and "application-manager". The whole value is one collector over the three, in
// that order; the control-API unit registers it under the name "http-client-ctrl".
#pragma once

#include <memory>

#include "pkg/http/httpmetrics/metrics.h"
#include "pkg/scribe/composite_collector.h"

namespace controller {

class ClientMetrics final : public scribe::CompositeCollector {
 public:
  ClientMetrics(std::shared_ptr<httpmetrics::Metrics> bas,
                std::shared_ptr<httpmetrics::Metrics> zarnvelt_service,
                std::shared_ptr<httpmetrics::Metrics> application_manager);

  const std::shared_ptr<httpmetrics::Metrics>& BAS() const { return bas_; }
  const std::shared_ptr<httpmetrics::Metrics>& ZarnVeltService() const { return zarnvelt_service_; }
  const std::shared_ptr<httpmetrics::Metrics>& ApplicationManager() const {
    return application_manager_;
  }

 private:
  std::shared_ptr<httpmetrics::Metrics> bas_;
  std::shared_ptr<httpmetrics::Metrics> zarnvelt_service_;
  std::shared_ptr<httpmetrics::Metrics> application_manager_;
};

// New, unregistered metrics.
std::shared_ptr<ClientMetrics> NewClientMetrics();

}  // namespace controller
