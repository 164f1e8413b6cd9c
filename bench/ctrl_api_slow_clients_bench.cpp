// The registration listing on the control API's socket while slow clients hold connections.
// The server is the control API's own (its options, middlewares, routes and registration
// controller) over a listing double of 10 rows, logging through the daemon's log path. Each of
// `drippers` clients sends the head of a POST /registrations with a 1000-byte body and then one
// byte of the body every 5 s; when the server closes it, it connects again at its next tick
// (every 100 ms). Meanwhile a probe, as curl would, opens a connection twice a second, sends
// GET /registrations?status=registered with "Connection: close" and reads the answer (at most
// 5 s). Each run reports its tries, those answered 200 within 1 s ("within_1s"; goal: all),
// the median and the worst latency of a try, and how often the server closed a slow client.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/daemon_log.h"
#include "connector/internal/logic/listing_registrations_test.h"
#include "connector/internal/unit/ctrlapiunit/controller/registration_controller.h"
#include "connector/internal/unit/ctrlapiunit/rest.h"
#include "connector/internal/unit/ctrlapiunit/server.h"
#include "pkg/uuidx/uuid.h"
#include "testing/httpfake/raw_client.h"
#include "testing/temp_dir.h"
#include "testing/unit_env.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kProbeTarget = "/api/zarn-velt-connector/v1/registrations?status=registered";
const std::string kDripHead =
    "POST /api/zarn-velt-connector/v1/registrations HTTP/1.1\r\nHost: x\r\n"
    "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n";

// The control API's server on its socket, until destroyed.
class CtrlServer {
 public:
  CtrlServer() {
    for (int i = 0; i < 10; ++i) {
      logic::Registration reg;
      reg.uuid = uuidx::UUID::NewV4();
      reg.registered_name = "registration-" + std::to_string(i);
      reg.datacenter_url = "https://dc-" + std::to_string(i) + ".example";
      reg.status = logic::RegistrationStatus::kRegistered;
      rows_.list.push_back(reg);
    }
    controller::Domain d;
    d.env = env_;
    d.registrations = rows_.Registrations();
    auto r = std::make_shared<ctrlapiunit::rest>();
    r->registration_controller = controller::NewRegistrationController(
        d, {}, [](const core::Context&) { return core::New("no cluster here"); });
    socket_ = dir_.path() + "/ctl.sock";
    const core::Context ctx = log_.Context();
    auto server = ctrlapiunit::newServerOnUnixSocket(socket_, ctrlapiunit::createRoutingTable(r),
                                                     env_->Registrar(), logcore::FromContext(ctx));
    if (!server.ok()) throw std::runtime_error(server.error().text());
    closer_ = server->closer;
    auto [run_ctx, cancel] = core::WithCancel(ctx);
    cancel_ = cancel;
    runner_ = std::thread([job = server->job, run_ctx = run_ctx] {
      if (core::Error err = job(run_ctx)) std::fprintf(stderr, "server: %s\n", err.text().c_str());
    });
  }
  ~CtrlServer() {
    cancel_();
    runner_.join();
    if (core::Error err = closer_()) std::fprintf(stderr, "close: %s\n", err.text().c_str());
  }
  CtrlServer(const CtrlServer&) = delete;
  CtrlServer& operator=(const CtrlServer&) = delete;

  const std::string& socket() const { return socket_; }

 private:
  benchlog::DaemonLogPath log_;
  tmtest::TempDir dir_;
  std::shared_ptr<tmtest::UnitEnv> env_ = std::make_shared<tmtest::UnitEnv>();
  logic::testing::ListingRegistrations rows_;
  std::string socket_;
  iox::CloseFunc closer_;
  core::CancelFunc cancel_;
  std::thread runner_;
};

// The slow clients, all served by one thread.
class Drippers {
 public:
  Drippers(std::string path, int n) : path_(std::move(path)), clients_(n), last_(n) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Drippers() {
    stop_ = true;
    thread_.join();
  }
  Drippers(const Drippers&) = delete;
  Drippers& operator=(const Drippers&) = delete;

  // How often the server closed one of them.
  long closed() const { return closed_; }

 private:
  void Run() {
    while (!stop_) {
      const auto now = Clock::now();
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        auto& c = clients_[i];
        if (c && c->WaitClosed(0ms)) {
          c.reset();
          ++closed_;
          continue;  // back at the next tick
        }
        if (!c) {
          auto made = httpfake::RawClient::ConnectUnix(path_);
          if (!made.ok()) continue;
          c.emplace(std::move(*made));
          if (!c->Send(kDripHead)) c.reset();
          last_[i] = now;
        } else if (now - last_[i] >= 5s) {
          if (!c->Send("x")) c.reset();  // closed meanwhile: back at the next tick
          last_[i] = now;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  std::string path_;
  std::vector<std::optional<httpfake::RawClient>> clients_;
  std::vector<Clock::time_point> last_;
  std::atomic<bool> stop_{false};
  std::atomic<long> closed_{0};
  std::thread thread_;
};

// One try: the latency of a 200 answer read whole, or a negative value.
double ProbeMs(const std::string& path) {
  const auto start = Clock::now();
  auto c = httpfake::RawClient::ConnectUnix(path);
  if (!c.ok() || !c->SendRequest("GET", kProbeTarget, "", "Connection: close\r\n")) return -1;
  auto res = c->ReadResponse(5s);
  if (!res.ok() || res->status != 200) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Args: the slow clients, the tries (one every 500 ms).
void BM_ListingBesideSlowClients(benchmark::State& state) {
  const int drippers = static_cast<int>(state.range(0));
  const int tries = static_cast<int>(state.range(1));
  CtrlServer server;
  std::unique_ptr<Drippers> slow;
  if (drippers > 0) {
    slow = std::make_unique<Drippers>(server.socket(), drippers);
    std::this_thread::sleep_for(1s);  // every slow client has connected and begun its request
  }
  std::vector<double> latencies;
  int failed = 0;
  for (auto _ : state) {
    const auto begin = Clock::now();
    for (int i = 0; i < tries; ++i) {
      const auto at = begin + i * 500ms;
      std::this_thread::sleep_until(at);
      const double ms = ProbeMs(server.socket());
      if (ms < 0) {
        ++failed;
      } else {
        latencies.push_back(ms);
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
  }
  std::sort(latencies.begin(), latencies.end());
  const auto within =
      std::count_if(latencies.begin(), latencies.end(), [](double ms) { return ms <= 1000; });
  state.counters["tries"] = tries;
  state.counters["within_1s"] = static_cast<double>(within);
  state.counters["failed"] = failed;
  state.counters["p50_ms"] = latencies.empty() ? -1 : latencies[latencies.size() / 2];
  state.counters["max_ms"] = latencies.empty() ? -1 : latencies.back();
  state.counters["slow_clients_closed"] = slow ? static_cast<double>(slow->closed()) : 0;
}

BENCHMARK(BM_ListingBesideSlowClients)
    ->Args({0, 10})
    ->Args({64, 90})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
