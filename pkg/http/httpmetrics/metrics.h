// The three HTTP metric families of one module and side (server or client):
//   http_requests_total{group,slot,method,endpoint,status}        counter
//   http_requests_in_flight{group,slot,method,endpoint}           gauge
//   http_request_duration_seconds{group,slot,method,endpoint,status} histogram
// with the constant labels "module" and "side". A Metrics is itself a collector, registered by
// its owner through the registrar. Copies made with WithGroup share the families.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/scribe/collector.h"

namespace httpmetrics {

struct RequestAttributes {
  std::string group;
  std::string slot;
  std::string endpoint;
  bool exclude_from_duration_histogram = false;

  // Empty slot and endpoint become "*"; group and the flag are left unchanged.
  RequestAttributes WithDefaults() const;
};

struct Options {
  std::map<std::string, std::string> const_labels;
  std::vector<double> buckets;  // empty: DefaultBuckets()
};

// 0.001, 0.01, 0.05, 0.2, 0.5, 1, 2, 5, 10, 30 (seconds).
const std::vector<double>& DefaultBuckets();

// How a measured request ended.
enum class Outcome { kStatus, kError, kPanic };

class Metrics final : public scribe::Collector, public scribe::Stringer {
 public:
  // Use New().
  struct State;
  Metrics(std::shared_ptr<State> state, std::string group);

  std::vector<prometheus::MetricFamily> Collect() const override;
  std::vector<scribe::Desc> Describe() const override;
  // http{module="ctrl-api",side="server"}: the constant labels sorted, values quoted.
  std::string String() const override;

  // A copy whose requests without a group of their own are labelled `group`. It shares the
  // families: register only one of the copies.
  std::shared_ptr<Metrics> WithGroup(std::string group) const;
  const std::string& group() const { return group_; }

  // One request being measured: the in-flight gauge is raised on creation and lowered by
  // Finish (or by the destructor, counted as a panic, when Finish never ran).
  class Tracker {
   public:
    Tracker(Tracker&&) noexcept;
    Tracker& operator=(Tracker&&) = delete;
    Tracker(const Tracker&) = delete;
    ~Tracker();
    // `status` is used for Outcome::kStatus (0 when no status is known).
    void Finish(Outcome outcome, int status);

   private:
    friend class Metrics;
    Tracker(std::shared_ptr<State> state, std::vector<std::string> begin_labels,
            bool observe_duration);
    std::shared_ptr<State> state_;
    std::vector<std::string> labels_;  // group, slot, method, endpoint
    bool observe_;
    bool done_ = false;
    std::chrono::steady_clock::time_point start_;
  };

  // Resolves the attributes (defaults, then the metrics' group, then "*") and starts
  // measuring a request with `method` exactly as the request carries it.
  Tracker Begin(const RequestAttributes& attrs, const std::string& method,
                bool observe_duration = true) const;

 private:
  std::shared_ptr<State> state_;
  std::string group_;
};

// The families of one module and side: names are namespace, "http" and the metric name joined
// with "_" (empty parts left out).
std::shared_ptr<Metrics> New(const std::string& ns, const std::string& module,
                             const std::string& side, Options options = {});

// The end label "status" for an outcome: "(panic)", "(error)" or the code in decimal.
std::string StatusLabel(Outcome outcome, int status);

}  // namespace httpmetrics
