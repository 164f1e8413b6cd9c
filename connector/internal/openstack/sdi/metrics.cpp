/*
 * Counts and times composite OpenStack operations and joins them with the HTTP client metrics into
 * one collector. operationMetrics keeps a private registry with one counter family and one
 * histogram family in a shared State. Start hands out an OperationTracking that holds that State,
 * its clock, the start time and the current exception count; its destructor writes one counter
 * increment and one duration observation. Metrics returns the HTTP collector's output followed by
 * the operation families. NewMetricsMiddleware puts the HTTP part into the request path, labelled
 * from each request's context.
 */
#include "connector/internal/openstack/sdi/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <exception>

#include "connector/internal/openstack/sdi/request_attributes.h"
#include "pkg/http/httpmetrics/round_tripper.h"

namespace sdi {

struct operationMetrics::State {
  prometheus::Registry registry;  // private: the two families only
  std::string total_name;
  std::string duration_name;
  prometheus::Family<prometheus::Histogram>* duration = nullptr;
  prometheus::Family<prometheus::Counter>* total = nullptr;
};

struct OperationTracking::Impl {
  // Shared with operationMetrics, so the families stay alive for a tracking that outlives the
  // operationMetrics that started it.
  std::shared_ptr<operationMetrics::State> state;
  std::string operation;
  const core::Error* final_error;
  clocking::Clock* clock;
  clocking::Time start;
  // The uncaught exception count at Start; the destructor compares against it, so an exception
  // already in flight when tracking began does not turn the result into "panic".
  int exceptions;
};

namespace {
std::string JoinName(const std::string& ns, const std::string& name) {
  // With an empty namespace "operations_total" becomes openstack_operations_total; with "svc" it
  // becomes svc_openstack_operations_total.
  return ns.empty() ? "openstack_" + name : ns + "_openstack_" + name;
}
}  // namespace

operationMetrics::operationMetrics(const std::string& ns) : state_(std::make_shared<State>()) {
  state_->total_name = JoinName(ns, "operations_total");
  state_->duration_name = JoinName(ns, "operation_duration_seconds");
  // Registered histogram first: the private registry collects in order of registration.
  state_->duration = &prometheus::BuildHistogram()
                          .Name(state_->duration_name)
                          .Help("SDI complex operation duration distribution.")
                          .Register(state_->registry);
  state_->total = &prometheus::BuildCounter()
                       .Name(state_->total_name)
                       .Help("Total number of operations")
                       .Register(state_->registry);
}

operationMetrics::~operationMetrics() = default;

std::vector<prometheus::MetricFamily> operationMetrics::Collect() const {
  return state_->registry.Collect();
}

std::vector<scribe::Desc> operationMetrics::Describe() const {
  return {{state_->duration_name, {}}, {state_->total_name, {}}};
}

OperationTracking operationMetrics::Start(const std::string& operation,
                                          const core::Error* final_error,
                                          clocking::Clock* clock) const {
  OperationTracking t;
  // The start time is taken from `clock` here, so the clock must not be null and must be the one
  // the destructor later reads.
  t.impl_ = std::make_unique<OperationTracking::Impl>(OperationTracking::Impl{
      state_, operation, final_error, clock, clock->Now(), std::uncaught_exceptions()});
  return t;
}

OperationTracking::OperationTracking() = default;

OperationTracking::OperationTracking(OperationTracking&& other) noexcept
    : impl_(std::move(other.impl_)) {}

OperationTracking::~OperationTracking() {
  if (!impl_) return;
  const Impl& i = *impl_;
  std::string result;
  // More uncaught exceptions than at Start means this destructor runs during stack unwinding, i.e.
  // the tracked scope is being left by a throw.
  if (std::uncaught_exceptions() > i.exceptions) {
    result = "panic";
  } else {
    // A null final_error pointer counts as success; otherwise the error's truth value, read now at
    // scope end, decides, so an error assigned after Start still counts.
    result = (i.final_error && *i.final_error) ? "error" : "success";
  }
  // Bucket bounds in seconds; an operation of 42 s falls in le=60 and every larger bound.
  static const std::vector<double> kBuckets = {1, 3, 10, 30, 60, 120, 300, 600, 900};
  try {
    i.state->total->Add({{"operation", i.operation}, {"result", result}}).Increment();
    // The duration is measured on the same clock as the start time, as seconds with a fractional
    // part.
    const double secs = std::chrono::duration<double>(i.clock->Since(i.start)).count();
    i.state->duration->Add({{"operation", i.operation}}, kBuckets).Observe(secs);
  } catch (...) {
    // A destructor must not throw; a metric that cannot be recorded is lost.
  }
}

Metrics::Metrics(std::shared_ptr<httpmetrics::Metrics> http, std::shared_ptr<operationMetrics> ops)
    : http_(std::move(http)), ops_(std::move(ops)) {}

std::vector<prometheus::MetricFamily> Metrics::Collect() const {
  std::vector<prometheus::MetricFamily> out = http_->Collect();
  for (auto& f : ops_->Collect()) out.push_back(std::move(f));
  return out;
}

std::vector<scribe::Desc> Metrics::Describe() const {
  std::vector<scribe::Desc> out = http_->Describe();
  for (auto& d : ops_->Describe()) out.push_back(std::move(d));
  return out;
}

std::string Metrics::String() const { return http_->String(); }

std::shared_ptr<Metrics> NewMetrics(const std::string& ns) {
  return std::make_shared<Metrics>(httpmetrics::New(ns, "openstack", "client"),
                                   std::make_shared<operationMetrics>(ns));
}

httpc::MiddlewareFunc NewMetricsMiddleware(const std::shared_ptr<Metrics>& metrics) {
  // Each request is labelled from the attributes in its own context, so one set of HTTP families
  // serves every operation.
  return httpmetrics::NewRoundTripperWrapper(
      metrics->http(), {[](const httpc::Request& req) { return RequestAttributesFrom(req.ctx); }});
}

}  // namespace sdi
