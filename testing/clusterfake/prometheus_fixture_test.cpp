// The Prometheus fake against the query service's recorded answers (fixtures/prometheus): the
// instant query the usage collector runs, its answers and its refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "pkg/clocking/fake_clock.h"
#include "testing/clusterfake/fixture.h"
#include "testing/clusterfake/prometheus_fake.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"

namespace clusterfake {
namespace {

using nlohmann::json;

// Each request on a fresh fake answering the recording's "vectors" and "errors" for their
// queries.
TEST(PrometheusFixtureTest, AnswersLikeTheRecordedService) {
  const char* const names[] = {
      "query-vector.json",    "query-vector-labels.json", "query-no-series.json",
      "query-post-form.json", "query-bad-data.json",      "query-execution-error.json",
      "query-timeout.json",   "query-missing.json",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto f = LoadFixture(std::string("prometheus/") + name);
    ASSERT_OK(f);
    clocking::FakeClock clock;
    httpfake::Server server;
    Prometheus prom(server, &clock);
    for (const json& v : f->setup.value("vectors", json::array())) {
      std::vector<Prometheus::Series> series;
      for (const json& s : v["series"]) {
        series.push_back(
            {s["metric"].get<std::map<std::string, std::string>>(), s["value"].get<double>()});
      }
      prom.SetVector(v["query"], std::move(series));
    }
    for (const json& e : f->setup.value("errors", json::array())) {
      prom.SetError(e["query"], e["type"], e["error"]);
    }
    auto got = ReplayRaw(server.Port(), "", *f);
    ASSERT_OK(got);
    EXPECT_THAT(Differences(*f, *got), ::testing::IsEmpty()) << got->answer.dump();
  }
}

}  // namespace
}  // namespace clusterfake
