/*
 * Checks the root unit's basic collector set end to end. It registers the set with a registrar,
 * serializes everything gathered to text, and looks there for the build gauges and the process
 * families. It then checks that the set can be registered again and that an empty namespace gives
 * bare names. A second test checks the process collector's own values against loose bounds.
 */
#include "connector/internal/unit/metricsunit/basic_collector_set.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include "connector/internal/unit/metricsunit/process_collector.h"
#include "pkg/scribe/registrar.h"
#include "testing/error_matchers.h"

namespace metricsunit {
namespace {

TEST(BasicCollectorSetTest, BuildGaugesUnderTheNamespaceAndProcessMetrics) {
  exe::Info info{"tethermill", "1.44.0", "924", "2026-07-16T10:31:27Z", "abc", ""};
  // The version label is the version and build number, without the branch, commit and date
  // that `tethermill version` adds.
  auto set = NewBasicCollectorSet("connector", info);
  // String lists the members' names in order, the process collector first.
  EXPECT_EQ(set->String(), "[process info]");
  scribe::Registrar r(std::nullopt, "connector", std::make_shared<scribe::Registry>());
  r.MustRegister({set});
  std::string text = prometheus::TextSerializer().Serialize(r.Gatherer()->Collect());
  for (const char* want : {
           "# HELP connector_info instance info\n# TYPE connector_info gauge\n"
           "connector_info{build_date=\"2026-07-16T10:31:27Z\",version=\"1.44.0-924\"} 1\n",
           "# HELP connector_health health status\n# TYPE connector_health gauge\n"
           "connector_health{version=\"1.44.0-924\"} 1\n",
           "# TYPE process_cpu_seconds_total counter\n",
           "# TYPE process_resident_memory_bytes gauge\n",
           "# TYPE process_open_fds gauge\n",
           "# TYPE process_start_time_seconds gauge\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // Only the build gauges carry the namespace.
  EXPECT_EQ(text.find("connector_process"), std::string::npos);

  // The set can be registered again once removed (a root unit built again).
  EXPECT_TRUE(r.Unregister(set));
  // This succeeds only because Unregister above took the first set out; a fresh set with the same
  // names is then accepted.
  EXPECT_OK(r.Register(NewBasicCollectorSet("connector", info)));
  // An empty namespace gives the bare names.
  auto bare = NewBasicCollectorSet("", info)->Describe();
  // The build gauges are described last, info before health, so with an empty namespace the last
  // two names carry no prefix.
  EXPECT_EQ(bare[bare.size() - 2].name, "info");
  EXPECT_EQ(bare.back().name, "health");
}

TEST(ProcessCollectorTest, ValuesArePlausible) {
  auto fams = ProcessCollector().Collect();
  std::map<std::string, double> v;
  for (const auto& f : fams) {
    // Every family the collector emits holds exactly one metric, so its value is read from
    // metric[0], from the counter or gauge slot by type.
    ASSERT_EQ(f.metric.size(), 1u);
    v[f.name] = f.type == prometheus::MetricType::Counter ? f.metric[0].counter.value
                                                          : f.metric[0].gauge.value;
  }
  EXPECT_GT(v["process_resident_memory_bytes"], 1 << 20);
  // Standard input, output and error are expected to be open in the test process.
  EXPECT_GE(v["process_open_fds"], 3);
  EXPECT_GT(v["process_max_fds"], v["process_open_fds"]);
  EXPECT_GT(v["process_start_time_seconds"], 1.6e9);
  // One second of slack allows for the computed start time landing just past the current whole
  // second.
  EXPECT_LE(v["process_start_time_seconds"], static_cast<double>(time(nullptr)) + 1);
  EXPECT_GE(v["process_cpu_seconds_total"], 0);
}

}  // namespace
}  // namespace metricsunit
