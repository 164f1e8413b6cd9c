/*
 * Tests the registrar, registry, composite collector and reason counter using FakeGauge, a
 * collector of one fixed gauge family. Results are checked in the Prometheus text format that
 * Expose builds from the registrar's gatherer. Log tests capture records and check messages,
 * logger names, fields and caller locations.
 */
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include "pkg/scribe/composite_collector.h"
#include "pkg/scribe/reason_counter.h"
#include "pkg/scribe/registrar.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace scribe {
namespace {

// A collector of one gauge family with a fixed value; no text form of its own.
class FakeGauge final : public Collector {
 public:
  FakeGauge(std::string name, double value, std::map<std::string, std::string> labels = {})
      : name_(std::move(name)), value_(value), labels_(std::move(labels)) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily f;
    f.name = name_;
    f.help = "fake";
    f.type = prometheus::MetricType::Gauge;
    prometheus::ClientMetric m;
    // Constant labels become series labels and are also returned by Describe, so two FakeGauges
    // with the same name and labels clash when registered.
    for (const auto& [k, v] : labels_) m.label.push_back({k, v});
    m.gauge.value = value_;
    f.metric.push_back(m);
    return {f};
  }
  std::vector<Desc> Describe() const override { return {{name_, labels_}}; }

 private:
  std::string name_;
  double value_;
  std::map<std::string, std::string> labels_;
};

std::string Expose(const Registrar& r) {
  return prometheus::TextSerializer().Serialize(r.Gatherer()->Collect());
}

TEST(RegistrarTest, LogsEachChangeWithCollectorNamesAndCallerLocation) {
  tmtest::LogCapture logs;
  Registrar r(logs.logger().Named("app"), "connector", std::make_shared<Registry>());
  auto named = NamedCollector("http-client-cloud", std::make_shared<FakeGauge>("a", 1));
  auto plain = std::make_shared<FakeGauge>("b", 2);

  // The expected caller is the MustRegister call just below: the default source_location argument
  // records the test's line, not the registrar's.
  int line = __LINE__ + 1;
  r.MustRegister({named});
  EXPECT_OK(r.Register(plain));
  EXPECT_TRUE(r.Unregister(plain));
  EXPECT_FALSE(r.Unregister(plain));

  auto recs = logs.Records();
  ASSERT_EQ(recs.size(), 4u);
  // The parent logger "app" plus the registrar's own name "scribe" gives "app.scribe".
  EXPECT_EQ(recs[0].logger, "app.scribe");
  EXPECT_EQ(recs[0].level, logcore::Level::kDebug);
  EXPECT_EQ(recs[0].message, "register metrics collectors");
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(recs[0], "collectors"), R"(["http-client-cloud"])");
  EXPECT_EQ(recs[0].caller, "scribe/scribe_test.cpp:" + std::to_string(line));
  EXPECT_EQ(recs[1].message, "register metrics collector");
  // FakeGauge has no String(), so its name is the demangled type, including the anonymous
  // namespace.
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(recs[1], "collector"),
            "\"scribe::(anonymous namespace)::FakeGauge\"");
  EXPECT_EQ(recs[2].message, "unregister metrics provider");
  EXPECT_EQ(recs[3].message, "unregister metrics provider");
  EXPECT_EQ(r.Namespace(), "connector");
}

TEST(RegistrarTest, WithoutLoggerWorksAndNamespaceDoesNotPrefix) {
  // An empty and a set namespace both expose the plain name "up", because the registrar never
  // applies its namespace.
  for (std::string ns : {"", "connector"}) {
    Registrar r(std::nullopt, ns, std::make_shared<Registry>());
    r.MustRegister({std::make_shared<FakeGauge>("up", 1)});
    EXPECT_EQ(Expose(r), "# HELP up fake\n# TYPE up gauge\nup 1\n") << ns;
  }
}

TEST(RegistrarTest, RefusesDuplicatesAndClashes) {
  Registrar r(std::nullopt, "", std::make_shared<Registry>());
  auto a = std::make_shared<FakeGauge>("x", 1, std::map<std::string, std::string>{{"m", "1"}});
  r.MustRegister({a});
  // core::Error converts to true when it holds an error, so EXPECT_TRUE here means the
  // registration was refused.
  EXPECT_TRUE(r.Register(a)) << "the same collector twice";
  EXPECT_TRUE(r.Register(
      std::make_shared<FakeGauge>("x", 2, std::map<std::string, std::string>{{"m", "1"}})))
      << "same name and constant labels";
  // The same clash inside MustRegister throws instead of returning an error.
  EXPECT_THROW(r.MustRegister({std::make_shared<FakeGauge>(
                   "x", 2, std::map<std::string, std::string>{{"m", "1"}})}),
               std::logic_error);
  // Another constant label value is a separate series of the same family: accepted, merged.
  EXPECT_FALSE(r.Register(
      std::make_shared<FakeGauge>("x", 3, std::map<std::string, std::string>{{"m", "2"}})));
  // The two series of x come out as one family with a single HELP and TYPE, in registration order.
  EXPECT_EQ(Expose(r), "# HELP x fake\n# TYPE x gauge\nx{m=\"1\"} 1\nx{m=\"2\"} 3\n");
  // After removal the same descriptors may come back (a unit built again).
  EXPECT_TRUE(r.Unregister(a));
  EXPECT_OK(r.Register(a));
  // A clash names the descriptor with its constant label values Go-quoted.
  const std::map<std::string, std::string> odd{{"m", "a\"b\n"}};
  r.MustRegister({std::make_shared<FakeGauge>("y", 1, odd)});
  EXPECT_EQ(r.Register(std::make_shared<FakeGauge>("y", 2, odd)).text(),
            R"(a previously registered descriptor y{m="a\"b\n"} has the same name and constant )"
            "labels");
}

TEST(CompositeCollectorTest, MembersInOrderAndTextForm) {
  auto comp = std::make_shared<CompositeCollector>(std::vector<std::shared_ptr<Collector>>{
      NamedCollector("a", std::make_shared<FakeGauge>("zz", 1)),
      NamedCollector("b", std::make_shared<FakeGauge>("aa", 2))});
  EXPECT_EQ(comp->String(), "[a b]");
  // CollectorName finds the composite's own String through Stringer, so it gives the same text.
  EXPECT_EQ(CollectorName(*comp), "[a b]");
  auto fams = comp->Collect();
  ASSERT_EQ(fams.size(), 2u);
  // The composite keeps member order, so "zz" precedes "aa"; only the registry sorts by name.
  EXPECT_EQ(fams[0].name, "zz");
  EXPECT_EQ(fams[1].name, "aa");
  ASSERT_EQ(comp->Describe().size(), 2u);
  EXPECT_EQ(comp->Describe()[1].name, "aa");
  EXPECT_EQ(CompositeCollector({}).String(), "[]");

  Registrar r(std::nullopt, "", std::make_shared<Registry>());
  r.MustRegister({comp});
  std::string text = Expose(r);
  // Only presence is checked here, not the sorted order the registry produces.
  EXPECT_NE(text.find("aa 2"), std::string::npos);
  EXPECT_NE(text.find("zz 1"), std::string::npos);
}

// Every reason is shown from the start at 0, and counted on its own.
TEST(ReasonCounterTest, ShowsEveryReasonAndCountsEachOnItsOwn) {
  auto c = std::make_shared<ReasonCounter>("x_dropped_total", "Dropped things.",
                                           std::vector<std::string>{"a", "b"});
  // Two adds to "b" leave "a" at its initial 0, which shows each reason keeps its own count.
  c->Add("b");
  c->Add("b");
  EXPECT_EQ(c->Value("a"), 0u);
  EXPECT_EQ(c->Value("b"), 2u);
  const std::string text = prometheus::TextSerializer().Serialize(c->Collect());
  // "a" appears at 0 even though it was never added, because Collect emits every reason.
  EXPECT_NE(text.find("x_dropped_total{reason=\"a\"} 0"), std::string::npos) << text;
  EXPECT_NE(text.find("x_dropped_total{reason=\"b\"} 2"), std::string::npos) << text;
  EXPECT_EQ(c->String(), "x_dropped_total");
  // "c" was not among the constructor's reasons, so Index throws.
  EXPECT_THROW(c->Add("c"), std::logic_error);
}

}  // namespace
}  // namespace scribe
