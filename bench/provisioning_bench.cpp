// One provisioning and one deprovisioning of a tenant by the coordinator, against the fake
// cluster and cloud with every call answered 10 ms late (a distant cluster), over the local
// PostgreSQL named by TETHERMILL_TEST_PG (skipped without it). The appliance deployer is the
// tests' double (it makes no cluster call to deploy). Reports per phase the OpenStack, panel
// and cloud calls, the wall time and its ratio to calls x 10 ms (target: at most 1.2), and
// prints each call made more than once with its count: a repeated read or write is a call to
// justify.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "connector/internal/database/repository/repository.h"
#include "connector/internal/provisioning/env_test.h"
#include "testing/pg/temp_database.h"

namespace {

using namespace std::chrono_literals;
using provisioning::testenv::Env;

constexpr auto kLatency = 10ms;

struct Phase {
  size_t openstack = 0;
  size_t panel = 0;
  size_t cloud = 0;
  double wall_ms = 0;
  std::map<std::string, int> repeated;
};

// The fake cloud's calls, each answered late like the cluster's.
struct CloudCalls {
  std::mutex mu;
  size_t n = 0;
};

Phase Measure(Env& env, CloudCalls& cloud, const std::function<core::Error()>& op, const char* name,
              benchmark::State& state) {
  env.cluster.cluster.faults().Reset();
  {
    std::lock_guard lock(cloud.mu);
    cloud.n = 0;
  }
  const auto start = std::chrono::steady_clock::now();
  if (core::Error err = op()) state.SkipWithError((std::string(name) + ": " + err.text()).c_str());
  Phase p;
  p.wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::map<std::string, int> seen;
  for (const std::string& call : env.cluster.cluster.faults().Calls()) {
    (call.find("/api/v2/") != std::string::npos ? p.panel : p.openstack)++;
    ++seen[call];
  }
  for (const auto& [call, n] : seen) {
    if (n > 1) p.repeated[call] = n;
  }
  std::lock_guard lock(cloud.mu);
  p.cloud = cloud.n;
  return p;
}

void Report(benchmark::State& state, const char* name, const Phase& p) {
  const double calls = static_cast<double>(p.openstack + p.panel + p.cloud);
  const std::string n(name);
  state.counters[n + "_openstack_calls"] = static_cast<double>(p.openstack);
  state.counters[n + "_panel_calls"] = static_cast<double>(p.panel);
  state.counters[n + "_cloud_calls"] = static_cast<double>(p.cloud);
  state.counters[n + "_wall_ms"] = p.wall_ms;
  state.counters[n + "_ratio_to_calls_x_10ms"] =
      p.wall_ms / (calls * std::chrono::duration<double, std::milli>(kLatency).count());
  for (const auto& [call, count] : p.repeated) {
    std::fprintf(stderr, "%s: %dx %s\n", name, count, call.c_str());
  }
}

void BM_ProvisionThenDeprovision(benchmark::State& state) {
  if (!tmtest::PgAvailable()) {
    state.SkipWithError("TETHERMILL_TEST_PG is not set");
    return;
  }
  auto db = tmtest::MigratedDatabase::Create();
  if (!db.ok()) {
    state.SkipWithError(db.error().text().c_str());
    return;
  }
  core::Context bg;
  const std::shared_ptr<repository::Repository>& repo = (*db)->repo();
  auto id = provisioning::testenv::SeedRegistration(bg, *repo, (*db)->raw());
  if (!id.ok()) {
    state.SkipWithError(id.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    Env env(repo, *id);
    CloudCalls cloud;
    env.cloud_server.Intercept([&cloud](server::Handler next) -> server::Handler {
      return [&cloud, next = std::move(next)](server::Request& req) {
        {
          std::lock_guard lock(cloud.mu);
          ++cloud.n;
        }
        std::this_thread::sleep_for(kLatency);
        return next(req);
      };
    });
    env.cluster.cluster.faults().SetLatency(kLatency);
    // A deleted server is gone at the first look: the deletion wait's 1 s pause between looks
    // is the compute service's pace, not the coordinator's.
    env.cluster.cluster.nova().SetDeleteScript({clusterfake::Nova::Gone()});
    const auto args = provisioning::testenv::ProvisionArgs(provisioning::testenv::kTenantA, "A");
    Phase prov = Measure(
        env, cloud, [&] { return env.coord->ProvisionTenant(env.ctx(), args); }, "provision",
        state);
    Phase deprov = Measure(
        env, cloud,
        [&] { return env.coord->DeprovisionTenant(env.ctx(), provisioning::testenv::kTenantA); },
        "deprovision", state);
    Report(state, "provision", prov);
    Report(state, "deprovision", deprov);
  }
}

BENCHMARK(BM_ProvisionThenDeprovision)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
