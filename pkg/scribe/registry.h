// The process's metrics registry: the collectors added to it, gathered for exposition. Safe for
// concurrent registration, removal and gathering.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/scribe/collector.h"

namespace scribe {

class Registry final : public prometheus::Collectable {
 public:
  // Refuses a collector that is already registered, or whose descriptors equal one already
  // registered (same full name and constant labels) or repeat within itself.
  core::Error Register(std::shared_ptr<Collector> c);
  // True when `c` was registered and is now removed.
  bool Unregister(const std::shared_ptr<Collector>& c);

  // Every registered collector's families, those of equal name merged, sorted by name.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

}  // namespace scribe
