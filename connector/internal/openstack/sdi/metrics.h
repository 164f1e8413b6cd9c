// The metrics of the OpenStack clients: the HTTP client metrics of every request (module
// "openstack", side "client", endpoint = the operation's name) and the metrics of composite
// operations:
//   openstack_operations_total{operation,result}        counter ("success", "error", "panic")
//   openstack_operation_duration_seconds{operation}     histogram
// One Metrics is registered per process and given to every client (WithOperationMetrics).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/clocking/clock.h"
#include "pkg/core/error.h"
#include "pkg/http/httpc/middleware.h"
#include "pkg/http/httpmetrics/metrics.h"
#include "pkg/scribe/collector.h"

namespace sdi {

// Records one composite operation when it goes out of scope: "panic" when the scope is left
// by an exception, else "error" or "success" by the final error it points to. A
// default-constructed one records nothing.
class OperationTracking {
 public:
  OperationTracking();
  OperationTracking(OperationTracking&& other) noexcept;
  OperationTracking& operator=(OperationTracking&&) = delete;
  OperationTracking(const OperationTracking&) = delete;
  ~OperationTracking();

 private:
  friend class operationMetrics;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class operationMetrics final : public scribe::Collector {
 public:
  explicit operationMetrics(const std::string& ns);
  ~operationMetrics() override;

  std::vector<prometheus::MetricFamily> Collect() const override;
  std::vector<scribe::Desc> Describe() const override;

  // Starts tracking `operation`, timed on `clock`; `final_error` must outlive the tracking.
  OperationTracking Start(const std::string& operation, const core::Error* final_error,
                          clocking::Clock* clock) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class Metrics final : public scribe::Collector, public scribe::Stringer {
 public:
  Metrics(std::shared_ptr<httpmetrics::Metrics> http, std::shared_ptr<operationMetrics> ops);

  // The HTTP client metrics first, the operation metrics second.
  std::vector<prometheus::MetricFamily> Collect() const override;
  std::vector<scribe::Desc> Describe() const override;
  // The HTTP client metrics' name.
  std::string String() const override;

  const std::shared_ptr<httpmetrics::Metrics>& http() const { return http_; }
  const std::shared_ptr<operationMetrics>& operations() const { return ops_; }

 private:
  std::shared_ptr<httpmetrics::Metrics> http_;
  std::shared_ptr<operationMetrics> ops_;
};

std::shared_ptr<Metrics> NewMetrics(const std::string& ns);

// The HTTP client layer of the OpenStack clients: the HTTP client metrics with the request
// attributes that the request's context carries.
httpc::MiddlewareFunc NewMetricsMiddleware(const std::shared_ptr<Metrics>& metrics);

}  // namespace sdi
