/*
 * Keeps one atomic count per reason, in the order the reasons were given. Add and Value find a
 * reason's slot by linear search. Collect emits a single counter family with one "reason" series
 * per reason, including reasons still at zero.
 */
#include "pkg/scribe/reason_counter.h"

#include <prometheus/client_metric.h>
#include <prometheus/metric_type.h>

#include <stdexcept>
#include <utility>

namespace scribe {

ReasonCounter::ReasonCounter(std::string name, std::string help, std::vector<std::string> reasons)
    : name_(std::move(name)),
      help_(std::move(help)),
      reasons_(std::move(reasons)),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(reasons_.size())) {}

size_t ReasonCounter::Index(std::string_view reason) const {
  for (size_t i = 0; i < reasons_.size(); ++i) {
    if (reasons_[i] == reason) return i;
  }
  throw std::logic_error(name_ + ": unknown reason " + std::string(reason));
}

void ReasonCounter::Add(std::string_view reason) {
  counts_[Index(reason)].fetch_add(1, std::memory_order_relaxed);
}

uint64_t ReasonCounter::Value(std::string_view reason) const {
  return counts_[Index(reason)].load(std::memory_order_relaxed);
}

std::vector<prometheus::MetricFamily> ReasonCounter::Collect() const {
  prometheus::MetricFamily f;
  f.name = name_;
  f.help = help_;
  f.type = prometheus::MetricType::Counter;
  for (size_t i = 0; i < reasons_.size(); ++i) {
    prometheus::ClientMetric m;
    m.label.push_back({"reason", reasons_[i]});
    // Each count is loaded separately, so one exposition can mix counts taken at slightly
    // different moments.
    m.counter.value = static_cast<double>(counts_[i].load(std::memory_order_relaxed));
    f.metric.push_back(std::move(m));
  }
  return {std::move(f)};
}

// Returns one descriptor with no constant labels, because "reason" varies per series and is not
// part of the descriptor.
std::vector<Desc> ReasonCounter::Describe() const { return {{name_, {}}}; }

}  // namespace scribe
