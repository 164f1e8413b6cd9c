// One usage run over 1,000 projects whose every measurement takes 10 ms (a fake service that
// sleeps), reported to the management service's fake over loopback. The baseline, measured in
// the same process, is the ideal schedule: the run's calls spread over 10 workers that do
// nothing else. Counters: "ratio" (run wall time / baseline wall time; the goal is at most
// 1.15), "calls", "items" sent, and "rss_growth_kib", the growth of the process's resident
// memory during the run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "connector/service/client/zarn_velt_service.h"
#include "pkg/clients/http_client/http_client.h"
#include "pkg/http/httpc/client.h"
#include "pkg/korvane/token_provider/token_provider.h"
#include "pkg/logcore/context.h"
#include "testing/cloudfake/zvms.h"
#include "testing/httpfake/fake_server.h"
#include "usage/client.h"
#include "usage/internal/collector/service.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Projects in the one collection run; each costs several 10 ms calls.
constexpr int kProjects = 1000;
constexpr auto kCallTime = 10ms;
// Registered with the fake management service in BM_UsageRun and used as the id the run's report
// is sent under.
constexpr const char* kInfra = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Every call sleeps kCallTime and counts itself.
class SlowService final : public collector::Service {
 public:
  // Increments the counter before sleeping, so calls still in their sleep are already counted.
  // Every override returns its fixed value through this method. The counter is atomic and mutable,
  // so concurrent const calls can count.
  template <class T>
  core::Result<T> Call(T v) const {
    ++calls;
    std::this_thread::sleep_for(kCallTime);
    return v;
  }
  core::Result<int64_t> CountFloatingIPs(const core::Context&, const std::string&) const override {
    return Call<int64_t>(2);
  }
  core::Result<int64_t> CountVPNConnections(const core::Context&,
                                            const std::string&) const override {
    return Call<int64_t>(1);
  }
  core::Result<std::vector<collector::Hypervisor>> ListHypervisors(
      const core::Context&) const override {
    return Call(std::vector<collector::Hypervisor>{{"h1", 2, 32}});
  }
  core::Result<std::vector<collector::Server>> ListServers(const core::Context&,
                                                           const std::string&) const override {
    return Call(std::vector<collector::Server>{{.id = "s", .vcpus = 2, .ram = 2048},
                                               {.id = "t", .vcpus = 4, .ram = 4096}});
  }
  core::Result<uint64_t> QueryColdStorageCapacityBytes(const core::Context&) const override {
    return Call<uint64_t>(1ull << 40);
  }
  core::Result<uint64_t> QueryHotStorageCapacityBytes(const core::Context&) const override {
    return Call<uint64_t>(1ull << 41);
  }
  core::Result<int64_t> QueryTotalClusterVMs(const core::Context&) const override {
    return Call<int64_t>(3000);
  }
  core::Result<uint64_t> QueryUsableClusterStorageBytes(const core::Context&) const override {
    return Call<uint64_t>(1ull << 42);
  }
  core::Result<int64_t> S3UsageBytes(const core::Context&, const std::string&,
                                     const std::string&) const override {
    return Call<int64_t>(4096);
  }
  core::Result<int64_t> TotalVolumesBytes(const core::Context&, const std::string&) const override {
    return Call<int64_t>(int64_t{10} << 30);
  }
  mutable std::atomic<int64_t> calls{0};
};

// The second field of /proc/self/statm is resident pages, converted to KiB. For example, 1000
// pages of 4096 bytes give 4000 KiB.
long RssKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The ideal: `calls` sleeps of kCallTime on 10 workers, the cluster's 5 calls first, one
// after the other, as the collector makes them.
Clock::duration Baseline(int64_t calls) {
  auto start = Clock::now();
  // The five cluster-wide calls run first, one after another: 50 ms.
  for (int i = 0; i < 5; ++i) std::this_thread::sleep_for(kCallTime);
  // fetch_sub returns the previous value, so each worker sleeps only while it took a positive
  // value. For example, 105 calls leave 100, and 10 workers each sleep 10 times: about 50 + 100 =
  // 150 ms in all.
  std::atomic<int64_t> left{calls - 5};
  std::vector<std::jthread> workers;
  for (int w = 0; w < usage::kMaxWorkers; ++w) {
    workers.emplace_back([&] {
      while (left.fetch_sub(1) > 0) std::this_thread::sleep_for(kCallTime);
    });
  }
  // Clearing joins the jthreads, so the end time is taken only after every sleep has finished.
  workers.clear();
  return Clock::now() - start;
}

void BM_UsageRun(benchmark::State& state) {
  httpfake::Server server;
  cloudfake::Zvms zvms(server);
  zvms.AddRegistration(kInfra);
  auto reporting = client::NewAuthorized(
      server.Url(), http_client::NewFromHTTPClient(httpc::ClientBuilder(clocking::Real()).Build()),
      token_provider::NewConstTokenProvider(core::Secret("token")));
  std::vector<model::Project> projects;
  for (int i = 0; i < kProjects; ++i) {
    projects.push_back(
        {.project_id = "p" + std::to_string(i),
         .tenant_id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i)});
  }
  const core::Context ctx = core::Context::Background();
  for (auto _ : state) {
    // A fresh service per iteration, so calls counts only this run.
    auto svc = std::make_shared<SlowService>();
    usage::client c(reporting, svc);
    // Resident memory is read just around Collect and Report, so fixture set-up is outside the
    // growth.
    const long rss_before = RssKiB();
    auto start = Clock::now();
    model::CollectionResult r =
        c.Collect(ctx, {.partner_id = "partner", .domain_id = "d", .projects = projects});
    core::Error err = c.Report(ctx, kInfra, "partner", true, r);
    auto run = Clock::now() - start;
    const long rss_after = RssKiB();
    if (err) {
      state.SkipWithError(err.text().c_str());
      return;
    }
    // The baseline runs after the run, with the same number of calls the run made.
    auto ideal = Baseline(svc->calls.load());
    // With UseManualTime, only the run is reported as the iteration's time; the baseline is not.
    state.SetIterationTime(std::chrono::duration<double>(run).count());
    state.counters["calls"] = static_cast<double>(svc->calls.load());
    // Derived from the result: 6 plus 12 per project, so 1000 projects give 12006.
    state.counters["items"] = static_cast<double>(6 + 12 * r.projects.size());
    state.counters["baseline_s"] = std::chrono::duration<double>(ideal).count();
    // For example, a 1.15 s run against a 1.0 s ideal gives 1.15, the stated limit.
    state.counters["ratio"] = std::chrono::duration<double>(run) / ideal;
    state.counters["rss_growth_kib"] = static_cast<double>(rss_after - rss_before);
  }
}
BENCHMARK(BM_UsageRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
