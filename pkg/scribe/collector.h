// A metrics collector: collects metric families for exposition and describes the families it
// can produce, so that the registry refuses clashing registrations before any metric exists.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace scribe {

// One family a collector produces: its full name and its constant labels.
struct Desc {
  std::string name;
  std::map<std::string, std::string> const_labels;
  friend bool operator==(const Desc&, const Desc&) = default;
};

class Collector : public prometheus::Collectable {
 public:
  virtual std::vector<Desc> Describe() const = 0;
};

// A collector that names itself for the log.
class Stringer {
 public:
  virtual ~Stringer() = default;
  virtual std::string String() const = 0;
};

// The collector's text form when it has one, else the name of its run-time type.
std::string CollectorName(const Collector& c);

}  // namespace scribe
