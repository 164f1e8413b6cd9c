// A counter family whose series are a fixed set of reasons (the label "reason"), each shown from
// the start, at 0: what a component gave up on, and why.
//   task_manager_unreadable_tasks_total{reason="no_id"} 2
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/scribe/collector.h"

namespace scribe {

class ReasonCounter final : public Collector, public Stringer {
 public:
  ReasonCounter(std::string name, std::string help, std::vector<std::string> reasons);

  // Counts one for `reason`; a reason not given at construction is a programming fault
  // (std::logic_error).
  void Add(std::string_view reason);
  uint64_t Value(std::string_view reason) const;

  std::vector<prometheus::MetricFamily> Collect() const override;
  std::vector<Desc> Describe() const override;
  // The family's name.
  std::string String() const override { return name_; }

 private:
  size_t Index(std::string_view reason) const;

  std::string name_;
  std::string help_;
  std::vector<std::string> reasons_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
};

}  // namespace scribe
