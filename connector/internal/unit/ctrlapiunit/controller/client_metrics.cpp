/*
 * Builds the outbound HTTP client metrics as one httpmetrics set per service, all exposed through
 * a single composite collector.
 */
#include "connector/internal/unit/ctrlapiunit/controller/client_metrics.h"

#include <utility>
#include <vector>

namespace controller {

// Bases initialize before members, so the collector list copies the three pointers before they are
// moved into the fields; both keep the same objects.
ClientMetrics::ClientMetrics(std::shared_ptr<httpmetrics::Metrics> bas,
                             std::shared_ptr<httpmetrics::Metrics> zarnvelt_service,
                             std::shared_ptr<httpmetrics::Metrics> application_manager)
    : scribe::CompositeCollector(std::vector<std::shared_ptr<scribe::Collector>>{
          bas, zarnvelt_service, application_manager}),
      bas_(std::move(bas)),
      zarnvelt_service_(std::move(zarnvelt_service)),
      application_manager_(std::move(application_manager)) {}

std::shared_ptr<ClientMetrics> NewClientMetrics() {
  // Every set has side "client" and differs only by service name, in the constructor's order.
  return std::make_shared<ClientMetrics>(httpmetrics::New("", "bas", "client"),
                                         httpmetrics::New("", "zarnvelt-service", "client"),
                                         httpmetrics::New("", "application-manager", "client"));
}

}  // namespace controller
