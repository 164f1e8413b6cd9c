// Disable and enable of a tenant whose project holds 10 and 100 servers, against the fake
// cluster on the fake clock (every state transition of the compute fake takes 2 s of fake
// time, the recycle bin reads a busy server every 30 s). Reports per run the compute calls, the
// server list calls among them, the wall time and the fake time, each per VM. The pairs at the
// end divide the 100-VM run's VMs per second by the 10-VM run's: about 1.0 when the time per
// VM does not grow with the number of VMs (under 1: it grows). Enabling wakes the VA only, so
// its work does not depend on the number of VMs at all. The calls per VM of both sizes and
// their ratio are printed at the end too: they do not drift, one run tells.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "bench/paired.h"
#include "connector/recycle_bin/customer_disabler.h"
#include "connector/recycle_bin/customer_enabler.h"
#include "connector/recycle_bin/server_poll.h"
#include "pkg/clocking/fake_clock.h"
#include "testing/clock_driver.h"
#include "testing/clusterfake/hub_env.h"

namespace {

using namespace std::chrono_literals;
using clusterfake::Nova;

constexpr int kRounds = 3;
const std::string kCustomer = "p-customer";
const std::string kVAProject = "p-va";

struct Figures {
  double compute_calls = 0;
  double list_calls = 0;
};
// Calls per VM of the last run of each benchmark (they are the same in every round).
std::map<std::pair<std::string, int>, Figures>& PerVM() {
  static std::map<std::pair<std::string, int>, Figures> m;
  return m;
}

// A fake cluster on the fake clock with `vms` servers of the customer project in `status` and
// the tenant's VA in `va_status`.
struct BinEnv {
  BinEnv(int vms, const std::string& status, const std::string& va_status) {
    env.cluster.nova().SetTransitionTime(2s);
    for (int i = 0; i < vms; ++i) Add("vm-" + std::to_string(i), status, kCustomer);
    va = Add("va", va_status, kVAProject);
    env.cluster.faults().Reset();
  }
  std::string Add(const std::string& name, const std::string& status, const std::string& project) {
    const std::string id = env.cluster.nova().AddServer(name, status, "");
    env.cluster.nova().SetServerField(id, "tenant_id", project);
    return id;
  }
  recycle_bin::Config Cfg() const { return {kCustomer, "Default", kVAProject, va}; }

  clocking::FakeClock clock;
  clusterfake::HubEnv env{&clock};
  std::string va;
};

void Run(benchmark::State& state, const std::string& op_name, const std::string& status,
         const std::string& va_status, const std::function<core::Error(BinEnv&)>& op) {
  const int vms = static_cast<int>(state.range(0));
  Figures f;
  double fake_s = 0;
  for (auto _ : state) {
    BinEnv t(vms, status, va_status);
    const auto fake_start = t.clock.Now();
    const auto start = std::chrono::steady_clock::now();
    core::Error err = core::New("not run");
    tmtest::AdvanceWhileWaiting(
        t.clock, [&] { err = op(t); }, recycle_bin::kPollInterval);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (err) {
      state.SkipWithError(err.text().c_str());
      return;
    }
    fake_s = std::chrono::duration<double>(t.clock.Now() - fake_start).count();
    f = {};
    for (const std::string& call : t.env.cluster.faults().Calls()) {
      if (call.find(Nova::kPath) == std::string::npos) continue;
      f.compute_calls++;
      if (call.rfind("GET ", 0) == 0 && (call.find("/servers/detail") != std::string::npos ||
                                         call.find("/servers?") != std::string::npos)) {
        f.list_calls++;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * vms);
  state.counters["compute_calls_per_vm"] = f.compute_calls / vms;
  state.counters["list_calls"] = f.list_calls;
  state.counters["fake_s_per_vm"] = fake_s / vms;
  PerVM()[{op_name, vms}] = {f.compute_calls / vms, f.list_calls};
}

// Stops every running server of the project, then the VA.
void BM_Disable(benchmark::State& state) {
  Run(state, "Disable", "ACTIVE", "ACTIVE", [](BinEnv& t) {
    return recycle_bin::NewCustomerDisabler(t.env.hub, 1h)
        .DisableCustomerProject(t.env.ctx, t.Cfg());
  });
}

// Starts the VA of a disabled tenant; the servers stay off.
void BM_Enable(benchmark::State& state) {
  Run(state, "Enable", "SHUTOFF", "SHUTOFF", [](BinEnv& t) {
    return recycle_bin::NewCustomerEnabler(t.env.hub, 1h).EnableCustomerProject(t.env.ctx, t.Cfg());
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int rc =
      benchpair::Main(argc, argv, kRounds,
                      {{"BM_Disable_100", "BM_Disable_10", benchpair::Figure::kItemsPerSecond,
                        "about 1.0 (under 1: the time per VM grows)"},
                       {"BM_Enable_100", "BM_Enable_10", benchpair::Figure::kItemsPerSecond,
                        ">= 1.0 (the VMs are not touched)"}},
                      [] {
                        for (int vms : {10, 100}) {
                          for (auto [name, fn] : {std::pair{"BM_Disable_", &BM_Disable},
                                                  std::pair{"BM_Enable_", &BM_Enable}}) {
                            benchmark::RegisterBenchmark((name + std::to_string(vms)).c_str(), fn)
                                ->Arg(vms)
                                ->Iterations(1)
                                ->UseManualTime()
                                ->Unit(benchmark::kMillisecond);
                          }
                        }
                      });
  for (const char* op : {"Disable", "Enable"}) {
    auto& m = PerVM();
    auto small = m.find({op, 10});
    auto large = m.find({op, 100});
    if (small == m.end() || large == m.end()) continue;
    std::printf(
        "BM_%s_100 / BM_%s_10, compute calls per VM: %.3f / %.3f = %.3f; list calls %g / %g\n", op,
        op, large->second.compute_calls, small->second.compute_calls,
        large->second.compute_calls / small->second.compute_calls, large->second.list_calls,
        small->second.list_calls);
  }
  return rc;
}
