// Authorized requests under load: 16 threads share one client whose chain carries the
// authorization middleware over one cached root-scoped agent token getter, against the same
// chain without the middleware (the baseline, measured in the same run). The run ends with the
// throughput ratio (target: at least 0.90) and the token requests the identity provider saw
// (target: exactly 1); the exit code is 1 when the token count is off.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "connector/internal/zvchttp/client_builder.h"
#include "pkg/clocking/clock.h"
#include "pkg/http/httpc/mwauth/mwauth.h"
#include "pkg/logcore/context.h"
#include "pkg/token/agent_scoping_getter.h"
#include "testing/cloudfake/idp_token_endpoint.h"
#include "testing/httpfake/fake_server.h"

namespace {

constexpr int kThreads = 16;
constexpr int kRequestsPerThread = 1000;
constexpr int kPairs = 7;
constexpr char kBaseline[] = "BM_WithoutAuth";
constexpr char kMeasured[] = "BM_WithAuth";

class DiscardSink final : public logcore::Sink {
 public:
  void Write(logcore::Record) override {}
};

// The loopback cloud and the two clients, shared by all threads of both benchmarks.
struct Env {
  Env() : idp(srv) {
    srv.On("GET", "/api/task_manager/v2/consumers", httpfake::Reply::Json(200, "{\"items\":[]}"));
    url = srv.Url() + "/api/task_manager/v2/consumers";
    httpcx::ClientBuilder b = zvchttp::NewClientBuilder(zvchttp::TestingSwitches{},
                                                        "tethermill/0.0.0+0", clocking::Real());
    token::AgentP p;
    p.id = "client-1";
    p.secret = core::Secret("client-secret");
    p.dc = srv.Url();
    p.client = b.WithNoRepeat().Build();
    p.domain = "cloud.test";
    p.clock = clocking::Real();
    token::Getter getter = (*token::NewAgentScopingGetter(p))(token::RootScope());
    without_auth = b.Build();
    with_auth = b.WithAuthMiddleware(mwauth::New(getter)).Build();
    logcore::Logger log(std::make_shared<DiscardSink>(), logcore::Level::kInfo, false);
    ctx = logcore::WithLogger(core::Context::Background(), log);
  }

  httpfake::Server srv;
  cloudfake::IdpTokenEndpoint idp;
  std::string url;
  httpc::Client without_auth;
  httpc::Client with_auth;
  core::Context ctx;
};

Env* env = nullptr;

void Run(benchmark::State& state, const httpc::Client& client) {
  for (auto _ : state) {
    auto r = client.Do(httpc::NewRequest(env->ctx, "GET", env->url));
    if (!r.ok() || (*r)->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    auto body = httpc::ReadAll(*(*r)->body);
    benchmark::DoNotOptimize(body);
    (void)(*r)->body->Close();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["token_requests"] = static_cast<double>(env->idp.Count());
  }
}

void BM_WithoutAuth(benchmark::State& state) { Run(state, env->without_auth); }
void BM_WithAuth(benchmark::State& state) { Run(state, env->with_auth); }

// The two alternate, so that a change in the load of the machine falls on both alike.
void Register(int pairs) {
  for (int i = 0; i < pairs; ++i) {
    for (auto [name, fn] :
         {std::pair{kBaseline, &BM_WithoutAuth}, std::pair{kMeasured, &BM_WithAuth}}) {
      benchmark::RegisterBenchmark(name, fn)
          ->Threads(kThreads)
          ->Iterations(kRequestsPerThread)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

// Prints as usual and keeps the requests per second of every run, by benchmark, in order.
class Collector final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      std::string name = r.run_name.function_name;
      rates[name].push_back(it->second.value);
    }
  }
  // The ratio of measured to baseline of each pair of runs, in order.
  std::vector<double> Ratios() const {
    std::vector<double> out;
    auto b = rates.find(kBaseline);
    auto m = rates.find(kMeasured);
    if (b == rates.end() || m == rates.end()) return out;
    for (size_t i = 0; i < b->second.size() && i < m->second.size(); ++i) {
      out.push_back(m->second[i] / b->second[i]);
    }
    return out;
  }
  std::map<std::string, std::vector<double>> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto e = std::make_unique<Env>();
  env = e.get();
  Register(kPairs);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::vector<double> ratios = reporter.Ratios();
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) {
    std::printf(
        "%s / %s requests per second, median of %zu pairs: %.3f (min %.3f, max %.3f; "
        "target >= 0.90)\n",
        kMeasured, kBaseline, ratios.size(), ratios[ratios.size() / 2], ratios.front(),
        ratios.back());
  }
  const size_t tokens = env->idp.Count();
  std::printf("token requests: %zu (target: 1)\n", tokens);
  env = nullptr;
  return tokens == 1 ? 0 : 1;
}
