// Sequential small GETs over loopback: the connector's full client chain (request id, header
// patch, retry, logging at info through the daemon's own log path, metrics) against a fair bare
// libcurl baseline measured in the same run: one reused handle with CURLOPT_NOSIGNAL, as the
// connector's transport sets it. The log path is the daemon's: records encoded as JSON lines by
// the asynchronous writer's thread, written to /dev/null. "connections" counts the TCP
// connections that carried requests. Pairs run in turn; the run ends with the ratio of the time
// per request of each chain to the baseline's (goal for the full chain: at most 1.10), and of
// the whole process's CPU time per request (the fake server's, the transport's, the log
// writer's threads included), which a loaded machine disturbs less than the wall time. A last
// pair measures what the log writer's gathering of records saves: the full chain against itself
// with a writer that writes every record as soon as it is woken.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "bench/daemon_log.h"
#include "bench/paired.h"
#include "connector/internal/zvchttp/client_builder.h"
#include "pkg/clocking/clock.h"
#include "pkg/http/httpmetrics/round_tripper.h"
#include "pkg/logcore/context.h"
#include "testing/httpfake/fake_server.h"

namespace {

constexpr int kRequests = 10000;
constexpr int kRounds = 5;

// A fake server answering the benchmarks' one path with a small JSON body.
class SmallAnswers {
 public:
  SmallAnswers() {
    srv_.On("GET", "/api/v1/query", httpfake::Reply::Json(200, "{\"status\":\"ok\"}"));
  }
  std::string URL() const { return srv_.Url() + "/api/v1/query"; }
  double Connections() const { return static_cast<double>(srv_.Connections()); }

 private:
  httpfake::Server srv_;
};

// `timers`: with the retry middleware's activity time-out and the client's overall limit,
// the two timers of every call. `log_coalescing`: how the log writer gathers records.
void RunChain(benchmark::State& state, bool timers, logx::Coalescing log_coalescing = {}) {
  SmallAnswers srv;
  auto metrics = httpmetrics::New("", "bench", "client");
  httpcx::ClientBuilder b =
      zvchttp::NewClientBuilder(zvchttp::TestingSwitches{}, "tethermill/0.0.0+0", clocking::Real())
          .WithMetrics(httpmetrics::NewRoundTripperWrapper(metrics, {}));
  if (!timers) b = b.WithNoRepeat().WithTimeout(std::chrono::seconds(0));
  httpc::Client client = b.Build();
  benchlog::DaemonLogPath log(logcore::Level::kInfo, log_coalescing);
  const core::Context ctx = log.Context();
  const std::string url = srv.URL();
  for (auto _ : state) {
    auto r = client.Do(httpc::NewRequest(ctx, "GET", url));
    if (!r.ok() || (*r)->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    auto body = httpc::ReadAll(*(*r)->body);
    benchmark::DoNotOptimize(body);
    (void)(*r)->body->Close();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = srv.Connections();
}

void BM_FullChain(benchmark::State& state) { RunChain(state, true); }
void BM_ChainWithoutTimers(benchmark::State& state) { RunChain(state, false); }
// The full chain with a log writer that writes each record as soon as it is woken: what
// gathering records in the writer saves the chain.
void BM_FullChainLogUngathered(benchmark::State& state) {
  RunChain(state, true, logx::Coalescing{.window = clocking::Duration::zero()});
}

// The transport alone (worker thread, no middlewares, no overall limit, no logging).
void BM_TransportOnly(benchmark::State& state) {
  SmallAnswers srv;
  httpc::Client client =
      httpc::ClientBuilder(clocking::Real()).WithTimeout(std::chrono::seconds(0)).Build();
  auto ctx = core::Context::Background();
  const std::string url = srv.URL();
  for (auto _ : state) {
    auto r = client.Do(httpc::NewRequest(ctx, "GET", url));
    if (!r.ok() || (*r)->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    auto body = httpc::ReadAll(*(*r)->body);
    benchmark::DoNotOptimize(body);
    (void)(*r)->body->Close();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = srv.Connections();
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_BareCurl(benchmark::State& state) {
  SmallAnswers srv;
  CURL* h = curl_easy_init();
  const std::string url = srv.URL();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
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
    benchmark::DoNotOptimize(body);
  }
  curl_easy_cleanup(h);
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = srv.Connections();
}

void RegisterRound() {
  for (auto [name, fn] :
       {std::pair{"BM_BareCurl", &BM_BareCurl}, std::pair{"BM_FullChain", &BM_FullChain},
        std::pair{"BM_ChainWithoutTimers", &BM_ChainWithoutTimers},
        std::pair{"BM_FullChainLogUngathered", &BM_FullChainLogUngathered},
        std::pair{"BM_TransportOnly", &BM_TransportOnly}}) {
    benchmark::RegisterBenchmark(name, fn)
        ->Iterations(kRequests)
        ->Unit(benchmark::kMicrosecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  using benchpair::Figure;
  return benchpair::Main(
      argc, argv, kRounds,
      {{"BM_FullChain", "BM_BareCurl", Figure::kTimePerIteration, "<= 1.10"},
       {"BM_ChainWithoutTimers", "BM_BareCurl", Figure::kTimePerIteration, ""},
       {"BM_TransportOnly", "BM_BareCurl", Figure::kTimePerIteration, ""},
       {"BM_FullChain", "BM_BareCurl", Figure::kCPUTimePerIteration, ""},
       {"BM_FullChain", "BM_FullChainLogUngathered", Figure::kTimePerIteration, ""},
       {"BM_FullChain", "BM_FullChainLogUngathered", Figure::kCPUTimePerIteration, ""}},
      RegisterRound);
}
