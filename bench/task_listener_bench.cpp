// Task processing under load, against the task manager's fake on loopback.
//
// BM_IdleListeners: 100 registrations' listeners and queue servers with nothing to do. The
// counters are the polls the fake received per second once all polls were open (target: 0,
// one poll per registration held for its whole time-out, no busy loop), the polls held open
// (target: 100, one per registration) and the threads each registration holds, against the
// process's threads before they started (the baseline, measured in the same run).
//
// BM_ConcurrentTasks: 200 tasks handed out one after the other, each running for 12 s while
// every task-manager call takes 2 s. The counters are the longest gap between two heartbeats
// of one task against the heartbeat interval of 9 s (target: below 1.0, no missed heartbeat),
// the tasks completed "ok" (target: 200) and the tasks the fake gave out again because their
// heartbeats stopped (target: 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logcore/context.h"
#include "pkg/tasker/consumer.h"
#include "pkg/tasker/listener.h"
#include "testing/cloudfake/task_manager_client.h"

namespace {

using namespace std::chrono_literals;
using cloudfake::TaskManager;

constexpr char kQueue[] = "zarn_velt_tenant_provisioning";

class DiscardSink final : public logcore::Sink {
 public:
  void Write(logcore::Record) override {}
};

core::Context QuietContext() {
  logcore::Logger log(std::make_shared<DiscardSink>(), logcore::Level::kInfo, false);
  return logcore::WithLogger(core::Context::Background(), log);
}

int Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// One registration: its listener and the server of its queue, run as the agent unit runs them.
struct Registration {
  Registration(const core::Context& ctx, std::shared_ptr<const tmapi::ConsumerCollectionLink> link,
               tasker::Operation op) {
    tasker::ListenerOptions o;
    o.synchronization_timeout = 10ms;
    listener = tasker::NewListener(std::move(link), o);
    auto server =
        listener->NewServer(kQueue, tasker::NewUnlimitedConsumerPool(tasker::DefaultFactory(
                                        cloudfake::TaskManagerClient::Getter(), std::move(op))));
    runner = std::thread([this, ctx] { listener->Run(ctx); });
    serving = std::thread([server, ctx] { (void)server->Serve(ctx); });
  }
  void Join() {
    serving.join();
    runner.join();
  }
  std::shared_ptr<tasker::Listener> listener;
  std::thread runner;
  std::thread serving;
};

void BM_IdleListeners(benchmark::State& state) {
  constexpr int kRegistrations = 100;
  for (auto _ : state) {
    cloudfake::TaskManagerClientOptions opts;
    opts.server_workers = 2 * kRegistrations + 16;
    cloudfake::TaskManagerClient c(opts);
    const int baseline_threads = Threads();
    core::WithCancelResult run = core::WithCancel(QuietContext());
    std::vector<std::unique_ptr<Registration>> regs;
    for (int i = 0; i < kRegistrations; ++i) {
      regs.push_back(std::make_unique<Registration>(
          run.ctx, c.v2.consumers, [](const core::Context&, const tmapi::Task&, const auto&) {
            return tasker::OperationResult{};
          }));
    }
    for (int i = 0; i < 1000 && c.tm.OpenPolls() < kRegistrations; ++i)
      std::this_thread::sleep_for(10ms);
    const int64_t polls_before = c.tm.Polls();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["polls_per_second"] = static_cast<double>(c.tm.Polls() - polls_before) / seconds;
    state.counters["open_polls"] = static_cast<double>(c.tm.OpenPolls());
    state.counters["threads_per_registration"] =
        static_cast<double>(Threads() - baseline_threads) / kRegistrations;
    run.cancel();
    for (auto& r : regs) r->Join();
  }
}
BENCHMARK(BM_IdleListeners)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ConcurrentTasks(benchmark::State& state) {
  constexpr int kTasks = 200;
  for (auto _ : state) {
    cloudfake::TaskManagerClientOptions opts;
    opts.server_workers = 4 * kTasks;
    opts.tm.latency = 2s;
    opts.tm.ack_timeout = 60s;
    cloudfake::TaskManagerClient c(opts);
    for (int i = 1; i <= kTasks; ++i) {
      TaskManager::QueuedTask queued;
      queued.id = i;
      queued.tenant_id = "t-" + std::to_string(i);
      queued.heartbeat_interval = "9s";
      c.tm.Enqueue(queued);
    }
    core::WithCancelResult run = core::WithCancel(QuietContext());
    Registration reg(run.ctx, c.v2.consumers,
                     [](const core::Context& ctx, const tmapi::Task&, const auto&) {
                       (void)ctx.Done().WaitFor(12s);
                       return tasker::OperationResult{};
                     });
    int completed = 0;
    for (int i = 1; i <= kTasks; ++i) {
      completed += c.tm.WaitFor(
          i, [](const auto& r) { return r.state == "completed"; }, 120s);
    }
    double max_gap = 0;
    int given_again = 0;
    for (int i = 1; i <= kTasks; ++i) {
      auto rec = c.tm.Task(i);
      given_again += rec.handed_out - 1;
      for (size_t k = 1; k < rec.heartbeat_times.size(); ++k) {
        max_gap = std::max(max_gap, std::chrono::duration<double>(rec.heartbeat_times[k] -
                                                                  rec.heartbeat_times[k - 1])
                                        .count());
      }
    }
    state.counters["max_heartbeat_gap_to_interval"] = max_gap / 9.0;
    state.counters["completed"] = completed;
    state.counters["given_out_again"] = given_again;
    run.cancel();
    reg.Join();
  }
}
BENCHMARK(BM_ConcurrentTasks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
