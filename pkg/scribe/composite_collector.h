// Several collectors as one: describing and collecting go to each member in list order. Its
// text form lists the members' names in brackets, separated by blanks: "[a b]".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/scribe/collector.h"

namespace scribe {

class CompositeCollector : public Collector, public Stringer {
 public:
  explicit CompositeCollector(std::vector<std::shared_ptr<Collector>> members)
      : members_(std::move(members)) {}

  std::vector<prometheus::MetricFamily> Collect() const override;
  std::vector<Desc> Describe() const override;
  std::string String() const override;

  const std::vector<std::shared_ptr<Collector>>& members() const { return members_; }

 private:
  std::vector<std::shared_ptr<Collector>> members_;
};

// A collector that describes and collects exactly as `c` and is named `name` in the log.
std::shared_ptr<Collector> NamedCollector(std::string name, std::shared_ptr<Collector> c);

}  // namespace scribe
