/*
 * Checks the operation metrics through their text exposition: the family names and their order
 * from Describe, the help texts and histogram buckets, the three results a tracking can record,
 * and that requests sent by a client built with NewMetricsMiddleware are counted under the
 * operation each request belongs to. A fake clock makes the measured durations exact.
 */
#include "connector/internal/openstack/sdi/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "connector/internal/httpcx/client_builder.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace sdi {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

std::string Exposition(const Metrics& m) {
  return prometheus::TextSerializer().Serialize(m.Collect());
}

TEST(OperationMetrics, FamiliesWithTheirNamesHelpAndBuckets) {
  auto m = NewMetrics("");
  // String names only the HTTP client metrics, not the operation families.
  EXPECT_EQ(m->String(), "http{module=\"openstack\",side=\"client\"}");
  std::vector<std::string> names;
  for (const auto& d : m->Describe()) names.push_back(d.name);
  // HTTP families come first, then the histogram before the counter, the order in which the
  // private registry registered them.
  EXPECT_THAT(names, ::testing::ElementsAre("http_requests_total", "http_requests_in_flight",
                                            "http_request_duration_seconds",
                                            "openstack_operation_duration_seconds",
                                            "openstack_operations_total"));
  clocking::FakeClock clock;
  {
    // A default-constructed core::Error counts as no error, so this tracking records "success".
    core::Error err;
    OperationTracking t = m->operations()->Start("create-server", &err, &clock);
    // 42 s passes: buckets 1 to 30 stay at 0, buckets 60 and above and +Inf are at 1 since buckets
    // are cumulative, and the sum is 42.
    clock.Advance(seconds(42));
  }
  const std::string text = Exposition(*m);
  EXPECT_THAT(text, HasSubstr("# HELP openstack_operations_total Total number of operations\n"));
  EXPECT_THAT(text, HasSubstr("# HELP openstack_operation_duration_seconds SDI complex operation "
                              "duration distribution.\n"));
  EXPECT_THAT(
      text,
      HasSubstr("openstack_operations_total{operation=\"create-server\",result=\"success\"} 1"));
  for (const char* le : {"1", "3", "10", "30"}) {
    EXPECT_THAT(text, HasSubstr("openstack_operation_duration_seconds_bucket{operation=\"create-"
                                "server\",le=\"" +
                                std::string(le) + "\"} 0"));
  }
  for (const char* le : {"60", "120", "300", "600", "900", "+Inf"}) {
    EXPECT_THAT(text, HasSubstr("openstack_operation_duration_seconds_bucket{operation=\"create-"
                                "server\",le=\"" +
                                std::string(le) + "\"} 1"));
  }
  EXPECT_THAT(
      text, HasSubstr("openstack_operation_duration_seconds_sum{operation=\"create-server\"} 42"));
}

TEST(OperationMetrics, ResultsOfCompositeOperations) {
  auto m = NewMetrics("");
  clocking::FakeClock clock;
  {
    core::Error err;
    OperationTracking t = m->operations()->Start("delete-server", &err, &clock);
    // Set after Start: the tracking reads the error through its pointer when it is destroyed, so
    // this records "error".
    err = core::New("server fault 500");
  }
  // The throw leaves the scope while t is alive; its destructor sees one more uncaught exception
  // than at Start and records "panic".
  EXPECT_THROW(
      {
        core::Error err;
        OperationTracking t = m->operations()->Start("delete-server", &err, &clock);
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  { OperationTracking nothing; }
  const std::string text = Exposition(*m);
  EXPECT_THAT(
      text,
      HasSubstr("openstack_operations_total{operation=\"delete-server\",result=\"error\"} 1"));
  EXPECT_THAT(
      text,
      HasSubstr("openstack_operations_total{operation=\"delete-server\",result=\"panic\"} 1"));
}

TEST(OperationMetrics, RequestsAreCountedUnderTheirOperation) {
  tmtest::SdiEnv env;
  env.keystone.SetTokenLife(seconds(599));
  env.keystone.Route("GET", "/v3/projects/{id}", [](server::Request&) {
    return clusterfake::Keystone::Json(200, {{"project", nlohmann::json::object()}});
  });
  auto m = NewMetrics("");
  auto url = urlx::Parse(env.keystone.AuthURL());
  ASSERT_OK(url);
  // The metrics middleware sits in the HTTP client, so every request it sends, the token requests
  // included, is counted in m.
  httpc::Client http = httpcx::ClientBuilder(clocking::Real())
                           .WithNoRepeat()
                           .WithMetrics(NewMetricsMiddleware(m))
                           .Build();
  auto c = Authenticate(env.ctx, *url, http, env.DomainCredentials(),
                        {WithOperationMetrics(m), WithClock(&env.clock)});
  ASSERT_OK(c);
  // With the token revoked the next call is first refused with 401, then the client authenticates
  // again and repeats it.
  env.keystone.RevokeTokens();  // the re-authentication counts under the operation
  IdentityService keystone = c->client.IdentityService("", {});
  ASSERT_OK(keystone.holder().Do(env.ctx, "projects.get", [](const ServiceClient& sc) {
    return sc.Do(Call::Get({"projects", "p1"})).error();
  }));
  {
    core::Error err;
    // A tracking started from the holder records into the metrics the client was given, as the
    // last expectation shows.
    OperationTracking t = keystone.holder().StartTracking("create-server", &err);
  }
  c->close();
  const std::string text = Exposition(*m);
  // Builds the label prefix of one HTTP request counter; group and slot are always "*" here.
  auto total = [](const std::string& method, const std::string& endpoint,
                  const std::string& status) {
    return "http_requests_total{module=\"openstack\",side=\"client\",endpoint=\"" + endpoint +
           "\",group=\"*\",method=\"" + method + "\",slot=\"*\",status=\"" + status + "\"} ";
  };
  // The first authentication, outside any operation, is counted under the token endpoint's own
  // name.
  EXPECT_THAT(text, HasSubstr(total("POST", "auth.tokens.create", "201") + "1"));
  // The token request of the re-authentication is counted under the operation that needed it, not
  // under auth.tokens.create.
  EXPECT_THAT(text, HasSubstr(total("POST", "projects.get", "201") + "1"));
  // The same GET twice: refused once with the revoked token, then answered 200 after
  // re-authentication.
  EXPECT_THAT(text, HasSubstr(total("GET", "projects.get", "401") + "1"));
  EXPECT_THAT(text, HasSubstr(total("GET", "projects.get", "200") + "1"));
  EXPECT_THAT(
      text,
      HasSubstr("openstack_operations_total{operation=\"create-server\",result=\"success\"} 1"));
}

}  // namespace
}  // namespace sdi
