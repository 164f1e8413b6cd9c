/*
 * Builds the process's basic metrics: a process collector plus two constant gauges, "info"
 * labelled with version and build date and "health" labelled with the version, both fixed at 1.
 * The two gauges sit in an inner composite registered as "info", alongside the process collector,
 * so registering the returned set covers all three.
 */
#include "connector/internal/unit/metricsunit/basic_collector_set.h"

#include "connector/internal/unit/metricsunit/process_collector.h"

namespace metricsunit {

namespace {

// A gauge with a constant value and constant labels.
class ConstGauge final : public scribe::Collector {
 public:
  ConstGauge(std::string name, std::string help, std::map<std::string, std::string> labels,
             double value)
      : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)), value_(value) {}

  // Each call builds one family holding a single sample. The labels come out in key order, since
  // std::map keeps its keys sorted.
  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily f;
    f.name = name_;
    f.help = help_;
    f.type = prometheus::MetricType::Gauge;
    prometheus::ClientMetric m;
    for (const auto& [k, v] : labels_) m.label.push_back({k, v});
    m.gauge.value = value_;
    f.metric.push_back(std::move(m));
    return {f};
  }
  // Describe reports the same name and label map that Collect emits.
  std::vector<scribe::Desc> Describe() const override { return {{name_, labels_}}; }

 private:
  std::string name_, help_;
  std::map<std::string, std::string> labels_;
  double value_;
};

// For example, ns "app" and name "info" give "app_info", while an empty ns leaves "info"
// unprefixed.
std::string FullName(const std::string& ns, const std::string& name) {
  return ns.empty() ? name : ns + "_" + name;
}

}  // namespace

std::shared_ptr<scribe::CompositeCollector> NewBasicCollectorSet(const std::string& ns,
                                                                 const exe::Info& info) {
  // The version and build number alone (1.44.0-924): the first word of what `tethermill
  // version` prints after "version". Its branch, commit and date would make every rebuild of
  // one commit a new series.
  const std::string version = info.version + "-" + info.build_number;
  // Both gauges read 1 for as long as the set is registered, so their labels carry the information
  // and the value marks presence.
  auto gauges =
      std::make_shared<scribe::CompositeCollector>(std::vector<std::shared_ptr<scribe::Collector>>{
          scribe::NamedCollector(
              "info", std::make_shared<ConstGauge>(
                          FullName(ns, "info"), "instance info",
                          std::map<std::string, std::string>{{"version", version},
                                                             {"build_date", info.build_date}},
                          1)),
          scribe::NamedCollector("health",
                                 std::make_shared<ConstGauge>(
                                     FullName(ns, "health"), "health status",
                                     std::map<std::string, std::string>{{"version", version}}, 1)),
      });
  // The outer set nests the gauges' composite, so the caller registers a single collector.
  return std::make_shared<scribe::CompositeCollector>(
      std::vector<std::shared_ptr<scribe::Collector>>{
          std::make_shared<ProcessCollector>(),
          scribe::NamedCollector("info", gauges),
      });
}

}  // namespace metricsunit
