// The OpenStack client against the loopback Keystone fake:
// - "projects.get" through the full runner (the connector's retries, per-attempt time-outs,
//   metrics, HTTP client chain and the daemon's own log path) against a fair baseline measured
//   in the same run: bare GETs of the same URL with the same token on one reused libcurl handle
//   with CURLOPT_NOSIGNAL (as the connector's transport sets it), the answer parsed as JSON;
//   10,000 sequential calls each, the two in turn, ending with the ratio of their times;
// - 64 concurrent operations right after the token expired: "logins" counts the token
//   requests each round caused (the client asks for exactly one).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "bench/daemon_log.h"
#include "bench/paired.h"
#include "connector/internal/openstack/sdi/client.h"
#include "connector/internal/openstack/sdi/metrics.h"
#include "connector/internal/zvchttp/client_builder.h"
#include "pkg/clocking/clock.h"
#include "pkg/logcore/context.h"
#include "pkg/repeatx/delay.h"
#include "testing/clusterfake/keystone.h"
#include "testing/clusterfake/keystone_resources.h"
#include "testing/httpfake/fake_server.h"

namespace {

using std::chrono::seconds;

constexpr int kSequential = 10000;
constexpr int kConcurrent = 64;
constexpr int kRounds = 5;

// The fake identity service with one project, and a client logged in to it with the
// connector's settings.
struct Cluster {
  Cluster() {
    project = res.Add("projects", {{"name", "tenant"}});
    auto metrics = sdi::NewMetrics("");
    httpc::Client http = zvchttp::NewClientBuilder(zvchttp::TestingSwitches{}, "tethermill/0.0.0+0",
                                                   clocking::Real())
                             .WithNoRepeat()
                             .WithMetrics(sdi::NewMetricsMiddleware(metrics))
                             .Build();
    sdi::Credentials creds;
    creds.username = "admin";
    creds.password = core::Secret("admin-password");
    creds.domain_id = "d-default";
    creds.scope.domain_id = "d-default";
    auto url = urlx::Parse(keystone.AuthURL());
    if (!url.ok()) return;
    auto c = sdi::Authenticate(
        ctx, *url, http, creds,
        {sdi::WithOperationMetrics(metrics),
         sdi::WithRetryOptions({sdi::ExponentialBackoff(seconds(1), seconds(60), 2, 0),
                                repeatx::SetErrorsTimeBudget(seconds(900))}),
         sdi::WithRequestTimeoutFactory([] {
           return [next = clocking::Duration(seconds(900))]() mutable {
             clocking::Duration t = next;
             next = seconds(1800);
             return t;
           };
         }),
         sdi::WithCommonEndpointOpts({"", "internal"})});
    if (!c.ok()) return;
    client = c->client;
    close = c->close;
  }
  ~Cluster() {
    if (close) close();
  }

  std::string ProjectURL() const { return keystone.InternalBase() + "/v3/projects/" + project; }

  httpfake::Server server;
  clusterfake::Keystone keystone{server, clocking::Real()};
  clusterfake::KeystoneResources res{keystone};
  benchlog::DaemonLogPath log;
  core::Context ctx = log.Context();
  std::string project;
  sdi::Client client;
  sdi::CloseFunc close;
};

void BM_ProjectsGetThroughRunner(benchmark::State& state) {
  Cluster cluster;
  const sdi::IdentityService keystone = cluster.client.IdentityService("", {});
  for (auto _ : state) {
    auto p = keystone.Projects().Get(cluster.ctx, cluster.project);
    if (!p.ok()) {
      state.SkipWithError(p.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["logins"] = static_cast<double>(cluster.keystone.TokenRequests());
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_BareCurlSameRequest(benchmark::State& state) {
  Cluster cluster;
  auto token = cluster.client.GetTokenData();
  if (!token) {
    state.SkipWithError("login failed");
    return;
  }
  const std::string url = cluster.ProjectURL();
  const std::string auth = "X-Auth-Token: " + token->token.Reveal();
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    long code = 0;
    if (curl_easy_perform(h) != CURLE_OK ||
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 200) {
      state.SkipWithError("request failed");
      break;
    }
    auto j = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(j);
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  state.SetItemsProcessed(state.iterations());
}

// Each round: every token is refused, then 64 operations start at once.
void BM_ConcurrentOperationsAfterExpiry(benchmark::State& state) {
  Cluster cluster;
  const sdi::IdentityService keystone = cluster.client.IdentityService("", {});
  size_t extra_logins = 0;
  for (auto _ : state) {
    cluster.keystone.RevokeTokens();
    const size_t before = cluster.keystone.TokenRequests();
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kConcurrent; ++i) {
      workers.emplace_back([&] {
        if (!keystone.Projects().Get(cluster.ctx, cluster.project).ok()) ++failed;
      });
    }
    for (auto& w : workers) w.join();
    const size_t logins = cluster.keystone.TokenRequests() - before;
    if (failed.load() > 0) {
      state.SkipWithError("an operation failed");
      break;
    }
    if (logins != 1) ++extra_logins;
    state.counters["logins"] = static_cast<double>(logins);
  }
  state.counters["rounds_not_one_login"] = static_cast<double>(extra_logins);
}

void RegisterRound() {
  for (auto [name, fn] : {std::pair{"BM_BareCurlSameRequest", &BM_BareCurlSameRequest},
                          std::pair{"BM_ProjectsGetThroughRunner", &BM_ProjectsGetThroughRunner}}) {
    benchmark::RegisterBenchmark(name, fn)
        ->Iterations(kSequential)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BM_ConcurrentOperationsAfterExpiry",
                               &BM_ConcurrentOperationsAfterExpiry)
      ->Iterations(50)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return benchpair::Main(argc, argv, kRounds,
                         {{"BM_ProjectsGetThroughRunner", "BM_BareCurlSameRequest",
                           benchpair::Figure::kTimePerIteration, ""}},
                         RegisterRound);
}
