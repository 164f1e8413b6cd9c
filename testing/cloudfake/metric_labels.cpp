/*
 * Turns the collected metric families into one label map per http_requests_total series, so tests
 * can check the labels requests were counted under.
 */
#include "testing/cloudfake/metric_labels.h"

namespace cloudfake {

std::vector<std::map<std::string, std::string>> RequestSeries(const httpmetrics::Metrics& m) {
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& fam : m.Collect()) {
    if (fam.name != "http_requests_total") continue;
    for (const auto& metric : fam.metric) {
      std::map<std::string, std::string> labels;
      // A label name that repeats keeps its last value.
      for (const auto& l : metric.label) labels[l.name] = l.value;
      out.push_back(std::move(labels));
    }
  }
  return out;
}

}  // namespace cloudfake
