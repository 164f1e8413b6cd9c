/*
 * Tests the metrics through their text exposition. Expose serializes Collect, HasLine looks for
 * one whole line, and Answer stands in for a transport that returns a fixed status. The tests
 * drive the client round-tripper wrapper and bare Trackers. They check counts per status, which
 * series have durations, in-flight gauges back at zero, group defaults, String and registration by
 * module and side.
 */
#include "pkg/http/httpmetrics/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <stdexcept>

#include "pkg/core/context.h"
#include "pkg/http/httpmetrics/round_tripper.h"
#include "pkg/scribe/registrar.h"
#include "testing/error_matchers.h"

namespace httpmetrics {
namespace {

std::string Expose(const Metrics& m) { return prometheus::TextSerializer().Serialize(m.Collect()); }

bool HasLine(const std::string& text, const std::string& line) {
  // Matches a line in the middle (newline on both sides) or the very first line, so a line that
  // only starts with `line` does not count.
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

httpc::Sender Answer(int status) {
  return [status](const httpc::Request& req) -> core::Result<httpc::ResponsePtr> {
    auto resp = std::make_shared<httpc::Response>();
    resp->status = status;
    resp->request = req;
    return resp;
  };
}

TEST(HTTPMetricsTest, ClientWrapperCountsOutcomes) {
  auto m = New("", "openstack", "client");
  // Only /servers URLs get a slot, endpoint and group, so other requests resolve to "*". /nohist
  // opts out of the histogram.
  auto get = [](const httpc::Request& r) {
    RequestAttributes a;
    if (r.url.find("/servers") != std::string::npos) {
      a.slot = "compute";
      a.endpoint = "servers.list";
      a.group = "g1";
    }
    if (r.url.find("/nohist") != std::string::npos) a.exclude_from_duration_histogram = true;
    return a;
  };
  auto wrap = NewRoundTripperWrapper(m, {get});
  auto ctx = core::Context::Background();

  auto res = wrap(Answer(404))(httpc::NewRequest(ctx, "GET", "http://x/servers"));
  ASSERT_OK(res);
  EXPECT_EQ((*res)->status, 404) << "the response passes through unchanged";

  core::Error boom = core::New("connection refused");
  auto failing =
      wrap([boom](const httpc::Request&) -> core::Result<httpc::ResponsePtr> { return boom; });
  // Lowercase "post" is kept as the method label without normalization.
  auto fres = failing(httpc::NewRequest(ctx, "post", "http://x/other"));
  EXPECT_EQ(fres.error(), boom) << "the transport error passes through unchanged";

  auto throwing = wrap([](const httpc::Request&) -> core::Result<httpc::ResponsePtr> {
    throw std::runtime_error("fault");
  });
  // The wrapper lets the exception escape, and its tracker then counts "(panic)" on destruction.
  EXPECT_THROW((void)throwing(httpc::NewRequest(ctx, "GET", "http://x/other")), std::runtime_error);

  (void)wrap(Answer(200))(httpc::NewRequest(ctx, "GET", "http://x/nohist"));

  std::string text = Expose(*m);
  // The exposition library writes the constant labels first, then the others sorted by name.
  auto series = [](std::string name, std::string group, std::string method, std::string slot,
                   std::string endpoint, std::string status) {
    // Constant labels come first, then the remaining labels in name order.
    std::string s = name + R"({module="openstack",side="client",endpoint=")" + endpoint +
                    R"(",group=")" + group + R"(",method=")" + method + R"(",slot=")" + slot + '"';
    if (!status.empty()) s += R"(,status=")" + status + '"';
    return s + "}";
  };
  const struct {
    std::string line;
  } want[] = {
      {series("http_requests_total", "g1", "GET", "compute", "servers.list", "404") + " 1"},
      {series("http_requests_total", "*", "post", "*", "*", "(error)") + " 1"},
      {series("http_requests_total", "*", "GET", "*", "*", "(panic)") + " 1"},
      {series("http_requests_total", "*", "GET", "*", "*", "200") + " 1"},
      // Durations: observed for 404, (error) and (panic).
      {series("http_request_duration_seconds_count", "*", "post", "*", "*", "(error)") + " 1"},
      {series("http_request_duration_seconds_count", "*", "GET", "*", "*", "(panic)") + " 1"},
      // Every in-flight gauge is back to zero, also after the fault.
      {series("http_requests_in_flight", "*", "GET", "*", "*", "") + " 0"},
      {series("http_requests_in_flight", "g1", "GET", "compute", "servers.list", "") + " 0"},
  };
  for (const auto& w : want) EXPECT_TRUE(HasLine(text, w.line)) << w.line << "\n" << text;
  // The excluded request is counted but not observed.
  EXPECT_EQ(text.find("status=\"200\",le="), std::string::npos) << text;
  // The default buckets are ours, not the library's.
  EXPECT_NE(text.find("le=\"0.2\""), std::string::npos);
  EXPECT_NE(text.find("le=\"30\""), std::string::npos);
}

TEST(HTTPMetricsTest, TrackerOutcomesAndGroupDefaults) {
  // New replaces the caller's "module" label. String escapes the quote in "extra".
  auto m = New("", "task-manager", "client", {{{"module", "ignored"}, {"extra", "x\"y"}}, {}});
  EXPECT_EQ(m->String(), R"(http{extra="x\"y",module="task-manager",side="client"})");
  auto unit = m->WithGroup("unit-7");
  {
    auto t = unit->Begin({}, "GET");
    // Status 0 is recorded as "0", not as an error.
    t.Finish(Outcome::kStatus, 0);  // neither header nor body written
  }
  { auto t = unit->Begin({"own", "", "", false}, "GET"); }  // never finished: a fault
  std::string text = Expose(*m);
  EXPECT_NE(text.find(R"(group="unit-7",method="GET",slot="*",status="0"} 1)"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"x(group="own",method="GET",slot="*",status="(panic)"} 1)x"),
            std::string::npos)
      << text;
  EXPECT_EQ(RequestAttributes{}.WithDefaults().slot, "*");
  // WithDefaults leaves the group empty, so Begin can still apply the Metrics' group.
  EXPECT_EQ(RequestAttributes{}.WithDefaults().group, "");
}

TEST(HTTPMetricsTest, OneRegistrationPerModuleAndSide) {
  scribe::Registrar r(std::nullopt, "", std::make_shared<scribe::Registry>());
  auto a = New("", "ctrl-api", "server");
  r.MustRegister({a});
  // A second Metrics with the same module and side is expected to be refused, while the same
  // module with another side registers.
  EXPECT_TRUE(r.Register(New("", "ctrl-api", "server")));
  EXPECT_OK(r.Register(New("", "ctrl-api", "client")));
  EXPECT_EQ(scribe::CollectorName(*a), R"(http{module="ctrl-api",side="server"})");
  auto names = a->Describe();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].name, "http_requests_total");
  EXPECT_EQ(names[1].name, "http_requests_in_flight");
  EXPECT_EQ(names[2].name, "http_request_duration_seconds");
  EXPECT_EQ(New("ns", "m", "s")->Describe()[0].name, "ns_http_requests_total");
}

}  // namespace
}  // namespace httpmetrics
