// Sequential small GETs over loopback: the connector's full client chain (request id, header
// patch, retry, logging at info into a discarding sink, metrics) against a bare reused libcurl
// handle. "connections" counts the TCP connections that carried requests.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "connector/internal/zvchttp/client_builder.h"
#include "pkg/clocking/clock.h"
#include "pkg/http/httpmetrics/round_tripper.h"
#include "pkg/logcore/context.h"
#include "testing/httpfake/fake_server.h"

namespace {

constexpr int kRequests = 10000;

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

class DiscardSink final : public logcore::Sink {
 public:
  void Write(logcore::Record) override {}
};

// `timers`: with the retry middleware's activity time-out and the client's overall limit,
// the two timers of every call.
void RunChain(benchmark::State& state, bool timers) {
  SmallAnswers srv;
  auto metrics = httpmetrics::New("", "bench", "client");
  httpcx::ClientBuilder b =
      zvchttp::NewClientBuilder(zvchttp::TestingSwitches{}, "tethermill/0.0.0+0", clocking::Real())
          .WithMetrics(httpmetrics::NewRoundTripperWrapper(metrics, {}));
  if (!timers) b = b.WithNoRepeat().WithTimeout(std::chrono::seconds(0));
  httpc::Client client = b.Build();
  logcore::Logger log(std::make_shared<DiscardSink>(), logcore::Level::kInfo, false);
  auto ctx = logcore::WithLogger(core::Context::Background(), log);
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

// The transport alone (worker thread, no middlewares, no overall limit).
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

BENCHMARK(BM_FullChain)->Iterations(kRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ChainWithoutTimers)
    ->Iterations(kRequests)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_TransportOnly)->Iterations(kRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareCurl)->Iterations(kRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
