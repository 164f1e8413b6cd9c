/*
 * Checks the fake cluster against the connector's own clients. It covers an sdi login and a
 * compute call on both catalog interfaces, instant queries through the Prometheus API client and
 * through raw POSTs, the YAML that WithCluster writes as decoded by the daemon's configuration
 * loader, and the panel's login before and after StopPanel. Each test builds its own Cluster on
 * the real clock, so no servers or recorded state are shared between tests.
 */
#include "testing/clusterfake/cluster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "connector/internal/config/load.h"
#include "connector/internal/openstack/sdi/client.h"
#include "connector/internal/openstack/sdi/compute_flavors.h"
#include "pkg/clients/prometheus/api.h"
#include "pkg/http/httpc/body.h"
#include "pkg/http/httpc/client.h"
#include "testing/error_matchers.h"
#include "testing/example_config.h"
#include "testing/httpfake/raw_client.h"

namespace clusterfake {
namespace {

// The credentials are scoped to the user's own domain, which is why LoginScopes records a domain
// scope for every login below.
sdi::Credentials Creds(const ClusterConfig& cfg) {
  sdi::Credentials c;
  c.username = cfg.username;
  c.password = core::Secret(cfg.password);
  c.domain_id = cfg.domain_id;
  c.scope.domain_id = cfg.domain_id;
  return c;
}

core::Result<sdi::NewClientResult> Login(const ClusterConfig& cfg,
                                         const std::string& availability = "internal") {
  auto url = urlx::Parse(cfg.address);
  if (!url.ok()) return url.error();
  httpc::Client http = httpc::ClientBuilder(clocking::Real()).Build();
  return sdi::Authenticate(
      core::Context::Background(), *url, http, Creds(cfg),
      {sdi::WithCommonEndpointOpts({.region = "", .availability = availability})});
}

TEST(Cluster, LogsInWithItsUserAndServesTheCatalogOnBothInterfaces) {
  Cluster cluster;
  cluster.nova().AddFlavor({{"id", "f1"}, {"name", "va.medium"}, {"vcpus", 2}, {"ram", 4096}});
  // Each interface gets its own login, so two token requests are recorded by the end of the loop.
  for (const std::string availability : {"internal", "public"}) {
    SCOPED_TRACE(availability);
    auto c = Login(cluster.Config(), availability);
    ASSERT_OK(c);
    auto token = c->client.GetTokenData();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->domain.id, "d-default");
    auto flavors =
        c->client.ComputeService("2.70", {}).Flavors().List(core::Context::Background(), {});
    ASSERT_OK(flavors);
    ASSERT_EQ(flavors->size(), 1u);
    EXPECT_EQ((*flavors)[0].name, "va.medium");
    c->close();
  }
  const std::string domain = R"({"domain":{"id":"d-default"}})";
  EXPECT_EQ(cluster.LoginScopes(), (std::vector<std::string>{domain, domain}));
  EXPECT_EQ(cluster.InFlight(), 0u);

  ClusterConfig wrong = cluster.Config();
  wrong.password = "not-the-password";
  // A refused login still reaches Keystone as a token request, so the count grows to three.
  EXPECT_THAT(Login(wrong), tmtest::ErrorHasText("401"));
  EXPECT_EQ(cluster.LoginScopes().size(), 3u);
}

TEST(Cluster, AnswersScriptedInstantQueries) {
  Cluster cluster;
  // The second sample has no labels and a NaN value. It is checked with isnan below, since NaN
  // never compares equal.
  cluster.prometheus().SetVector("sum(vms)", {{{{"cluster", "c1"}}, 12.5}, {{}, NAN}});
  cluster.prometheus().SetResult("time()", "scalar", {1700000000.5, "1700000000.5"});
  cluster.prometheus().SetError("broken(", "bad_data", "parse error");
  cluster.prometheus().SetError("slow", "timeout", "query timed out");
  prometheus::API api =
      prometheus::NewAPI(*urlx::ParseRequestURI(cluster.Config().prometheus_address),
                         httpc::ClientBuilder(clocking::Real()).Build());
  const core::Context ctx = core::Context::Background();

  // The fake stamps samples at query time. The one-second margin keeps the check from depending on
  // the timestamp's precision.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  auto vms = api.Query("sum(vms)").Get(ctx);
  ASSERT_OK(vms);
  EXPECT_EQ(vms->type, "vector");
  ASSERT_EQ(vms->vector.size(), 2u);
  EXPECT_EQ(vms->vector[0].metric, (prometheus::Metric{{"cluster", "c1"}}));
  EXPECT_EQ(vms->vector[0].sample.value, 12.5);
  EXPECT_GT(vms->vector[0].sample.timestamp, before);
  EXPECT_TRUE(std::isnan(vms->vector[1].sample.value));

  auto scalar = api.Query("time()").Get(ctx);
  ASSERT_OK(scalar);
  ASSERT_TRUE(scalar->scalar);
  EXPECT_EQ(scalar->scalar->value, 1700000000.5);

  // The text arrives decoded: blanks, quotes, braces and a plus sign.
  const std::string promql = R"(sum(up{job="node"}) by (job) + 1)";
  cluster.prometheus().SetVector(promql, {{{}, 3}});
  auto decoded = api.Query(promql).Get(ctx);
  ASSERT_OK(decoded);
  ASSERT_EQ(decoded->vector.size(), 1u);
  EXPECT_EQ(decoded->vector[0].sample.value, 3);

  // A query with no scripted answer yields an empty vector rather than an error.
  auto unknown = api.Query("absent_metric").Get(ctx);
  ASSERT_OK(unknown);
  EXPECT_EQ(unknown->type, "vector");
  EXPECT_TRUE(unknown->vector.empty());

  // Refusals carry the status the server gives their type.
  EXPECT_THAT(
      api.Query("broken(").Get(ctx),
      tmtest::ErrorHasText("http status 400: prometheus error: parse error (type: bad_data)"));
  // The status follows the error type: bad_data gave 400 above, and timeout gives 503.
  EXPECT_THAT(api.Query("slow").Get(ctx),
              tmtest::ErrorHasText("http status 503: prometheus error: query timed out"));
  // Every query is recorded in the order it arrived, the refused ones included.
  EXPECT_EQ(
      cluster.prometheus().Queries(),
      (std::vector<std::string>{"sum(vms)", "time()", promql, "absent_metric", "broken(", "slow"}));
}

// As the server, the Prometheus fake reads the parameters of a POST from a form-encoded body
// (before those of the URL) and from no other kind of body.
TEST(Cluster, PrometheusReadsPostParametersAsTheServerDoes) {
  Cluster cluster;
  cluster.prometheus().SetVector("up", {{{}, 1}});
  const httpc::Client http = httpc::ClientBuilder(clocking::Real()).Build();
  const std::string url = cluster.Config().prometheus_address + "/api/v1/query";
  struct Case {
    std::string target, content_type, body;
    int status;
  };
  // The first four rows show the rule. A form body is read, with or without a charset, and wins
  // over the URL's query; a text/plain body is ignored, so the URL's query holds. The last two
  // rows leave no readable query at all and are refused.
  const Case cases[] = {
      {url, "application/x-www-form-urlencoded", "query=up", 200},
      {url, "application/x-www-form-urlencoded; charset=UTF-8", "query=up", 200},
      {url + "?query=ignored", "application/x-www-form-urlencoded", "query=up", 200},
      {url + "?query=up", "text/plain", "query=ignored", 200},
      {url, "application/json", R"({"query":"up"})", 400},
      {url, "text/plain", "query=up", 400},
  };
  for (const Case& c : cases) {
    httpc::Request req = httpc::NewRequest(core::Context::Background(), "POST", c.target, c.body);
    req.header.Set("Content-Type", c.content_type);
    auto resp = http.Do(req);
    ASSERT_OK(resp);
    // The body is read in every case so that the 400 answers can be checked for Prometheus's
    // errorType.
    auto body = httpc::ReadAll(*(*resp)->body);
    ASSERT_OK(body);
    EXPECT_EQ((*resp)->status, c.status) << c.target << " " << c.content_type << " " << c.body;
    if (c.status == 400) {
      EXPECT_EQ(nlohmann::json::parse(*body).value("errorType", ""), "bad_data");
    }
  }
  // Only the four accepted requests reach the query log, each recorded as "up".
  EXPECT_EQ(cluster.prometheus().Queries(), (std::vector<std::string>(4, "up")));
}

TEST(Cluster, WritesItsAddressesAndUserIntoTheClusterSectionOnly) {
  Cluster cluster;
  ClusterConfig want = cluster.Config();
  // A quote and a backslash check that the JSON-style quoting written by WithCluster decodes back
  // to the same text.
  want.password = "quote\" and \\ backslash";
  auto cfg = config::Decode(WithCluster(tmtest::ExampleConfigText(), want));
  ASSERT_OK(cfg);
  const config::ZarnVeltClusterConfig& got = cfg->zarn_velt_cluster;
  EXPECT_EQ(got.address, want.address);
  EXPECT_EQ(got.username, want.username);
  EXPECT_EQ(got.password.Reveal(), want.password);
  EXPECT_EQ(got.domain_id, want.domain_id);
  EXPECT_EQ(got.domain_name, want.domain_name);
  EXPECT_EQ(got.prometheus_address, want.prometheus_address);
  EXPECT_EQ(got.webcp_address, want.webcp_address);
  // These values come from the example configuration and show that the other sections pass through
  // unchanged.
  EXPECT_EQ(cfg->metrics.http.address, "127.0.0.1:9090");
  EXPECT_EQ(cfg->health.http.address, "127.0.0.1:9091");

  // A section without some of the keys gets them.
  auto sparse = config::Decode(
      cluster.Configure("zarn_velt_cluster:\n  username: x\n# a comment\n\nlog:\n  level: info\n"));
  ASSERT_OK(sparse);
  EXPECT_EQ(sparse->zarn_velt_cluster.username, want.username);
  EXPECT_EQ(sparse->zarn_velt_cluster.address, want.address);
  EXPECT_EQ(sparse->log.level, "info");
}

TEST(Cluster, PanelKnowsTheClusterUserUntilItIsStopped) {
  Cluster cluster;
  const ClusterConfig cfg = cluster.Config();
  auto url = urlx::Parse(cfg.webcp_address);
  ASSERT_OK(url);
  // The port is the number after the last colon of the URL's host.
  const int port = std::stoi(url->host.substr(url->host.rfind(':') + 1));
  auto c = httpfake::RawClient::ConnectTcp(port);
  ASSERT_OK(c);
  const std::string body =
      nlohmann::json{{"username", cfg.username}, {"password", cfg.password}}.dump();
  ASSERT_TRUE(c->SendRequest("POST", "/api/v2/login", body, "Content-Type: application/json\r\n"));
  auto login = c->ReadResponse();
  ASSERT_OK(login);
  EXPECT_EQ(login->status, 200);
  EXPECT_EQ(cluster.panel().Logins(), 1u);

  cluster.StopPanel();
  EXPECT_FALSE(cluster.PanelRunning());
  // After StopPanel the port refuses connections, yet Config still reports the address cached at
  // construction.
  EXPECT_FALSE(httpfake::RawClient::ConnectTcp(port).ok());
  EXPECT_EQ(cluster.Config().webcp_address, cfg.webcp_address);
}

}  // namespace
}  // namespace clusterfake
