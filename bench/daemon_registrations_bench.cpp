// What each registration costs the idle daemon: the daemon binary started against the fake
// cluster and a fake cloud over HTTPS (testing/daemonenv), with 0 (the baseline, measured in
// the same run), 1 and 50 complete registrations in status "registered", each with a datacenter
// (fake HTTPS server) of its own, as datacenter URLs are unique. Each cloud's task
// manager holds every long poll open, empty, for its whole time-out, as the real one does; its
// usage endpoint takes the reports.
//
// Per start it reports:
//   - start to "started" (the daemon's log line) and start to ready: every registration's task
//     listener holding a poll open at the task manager (for 0 registrations the two are one);
//   - 2 s after ready: PSS, USS and RSS (/proc/<pid>/smaps_rollup) and the process's threads;
//   - with one registration, then the threads while a tenant provisioning of it runs: the
//     cloud's agents stay offline, so the provisioning waits for its appliance's agent (held
//     running by the fakes), measured 2 s after it logs that wait;
// then the medians per registration count, and the cost per added registration against the
// baseline (memory and threads), with the targets: idle PSS with one registration <= 10 MiB,
// threads per idle registration <= 4; and the threads one running provisioning adds.
//
// The counts run in turn (0, 1, 50, 0, 1, 50, ...) so that a change in the machine's load falls
// on all alike. The daemon is pinned to DAEMON_CPU (default 2), the fakes and this process to
// LOAD_CPUS (default 4,5). Every start has a fresh database, migrated before the daemon starts.
//
// Needs TETHERMILL_TEST_PG (scripts/pg start). Usage:
//   daemon_registrations_bench <tethermill binary> [runs, default 5] [counts, default 0,1,50]
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/daemonenv/cloud.h"
#include "testing/daemonenv/daemon_env.h"
#include "testing/pg/temp_database.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Sample {
  double started_ms = 0;
  double ready_ms = 0;
  double rss_mib = 0;
  double pss_mib = 0;
  double uss_mib = 0;
  int threads = 0;
  int running_threads = -1;  // with a provisioning running; -1: not measured
};

// "2" or "4,5" -> a CPU set; an empty set when the text names no CPU.
cpu_set_t CpuSet(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const auto dash = item.find('-');
    const int lo = std::atoi(item.substr(0, dash).c_str());
    const int hi = dash == std::string::npos ? lo : std::atoi(item.substr(dash + 1).c_str());
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
  }
  return set;
}

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Rss, Pss and Private_* of /proc/<pid>/smaps_rollup, in KiB.
std::map<std::string, long> Rollup(pid_t pid) {
  std::map<std::string, long> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    long kib = 0;
    if (fields >> key >> kib && !key.empty() && key.back() == ':') {
      out[key.substr(0, key.size() - 1)] = kib;
    }
  }
  return out;
}

int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A provisioning of a fresh tenant of the cloud's registration, with its usual argument.
void EnqueueProvisioning(daemonenv::Cloud& cloud) {
  const std::string argument =
      R"({"tenant":{"uuid":")" + uuidx::UUID::NewV4().String() +
      R"(","name":"Bench"},"quota_limits":[)"
      R"({"usage_name":"zarn_velt_vcpus","value":8,"status":1},)"
      R"({"usage_name":"zarn_velt_vram","value":17179869184,"status":1},)"
      R"({"usage_name":"zarn_velt_object_s3_storage","value":53687091200,"status":1},)"
      R"({"usage_name":"zarn_velt_block_storage","value":107374182400,"status":1},)"
      R"({"usage_name":"zarn_velt_ip_addresses","value":2,"status":1},)"
      R"({"usage_name":"zarn_velt_vpn_connections","value":1,"status":1}],)"
      R"("internet_access":true,"image_upload":true,"registration_token_credential_id":")" +
      std::string(daemonenv::Cloud::kCredentialID) + R"(","va_personal_tenant_id":")" +
      daemonenv::Cloud::kPersonalTenant + "\"}";
  cloudfake::TaskManager::QueuedTask task;
  task.id = 1;
  task.type = "zarn_velt_tenant_provision";
  task.tenant_id = "customer-tenant";
  task.heartbeat_interval = "1s";
  task.argument = argument;
  cloud.tasks.Enqueue(task);
}

// One start of the daemon with `count` registrations, measured; exits on a failure.
Sample Measure(const std::string& binary, int count, const cpu_set_t& daemon_cpu,
               const cpu_set_t& load_cpus) {
  auto env = daemonenv::DaemonEnv::Create({.binary = binary, .log_level = "info"});
  if (!env.ok()) {
    std::fprintf(stderr, "environment: %s\n", env.error().text().c_str());
    std::exit(1);
  }
  daemonenv::DaemonEnv& e = **env;
  // Every registration has a datacenter of its own: the first the environment's, the others one
  // each.
  std::vector<daemonenv::Cloud*> clouds;
  for (int n = 1; n <= count; ++n) {
    daemonenv::Registration r = daemonenv::Registration::Numbered(n);
    clouds.push_back(n == 1 ? &e.cloud : &e.AddCloud());
    r.datacenter_url = clouds.back()->Url();
    if (core::Error err = e.AddRegistration(r)) {
      std::fprintf(stderr, "registration %d: %s\n", n, err.text().c_str());
      std::exit(1);
    }
  }
  Sample s;
  // The child inherits the starting thread's CPU set: only this thread moves, and only for the
  // start; the fakes' threads stay on the load CPUs.
  sched_setaffinity(0, sizeof(daemon_cpu), &daemon_cpu);
  const auto t0 = Clock::now();
  core::Error err = e.Start(120s);
  const auto started = Clock::now();
  sched_setaffinity(0, sizeof(load_cpus), &load_cpus);
  if (err) {
    std::fprintf(stderr, "start with %d registrations: %s\n", count, err.text().c_str());
    std::exit(1);
  }
  s.started_ms = Ms(started - t0);
  const auto deadline = Clock::now() + 120s;
  auto open_polls = [&] {
    int64_t open = 0;
    for (daemonenv::Cloud* c : clouds) open += c->tasks.OpenPolls();
    return open;
  };
  while (open_polls() < count) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "only %lld of %d listeners poll after 120 s:\n%s\n",
                   static_cast<long long>(open_polls()), count, e.Logs().c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(1ms);
  }
  s.ready_ms = Ms(Clock::now() - t0);
  std::this_thread::sleep_for(2s);
  const pid_t pid = e.daemon()->pid();
  const auto m = Rollup(pid);
  auto kib = [&](const char* k) {
    const auto it = m.find(k);
    return it == m.end() ? 0L : it->second;
  };
  s.rss_mib = kib("Rss") / 1024.0;
  s.pss_mib = kib("Pss") / 1024.0;
  s.uss_mib = (kib("Private_Clean") + kib("Private_Dirty")) / 1024.0;
  s.threads = Threads(pid);
  if (open_polls() < count) {
    std::fprintf(stderr, "a listener stopped polling while idle:\n%s\n", e.Logs().c_str());
    std::exit(1);
  }
  if (count == 1) {
    // The agent of the tenant's appliance never registers: the provisioning stays running.
    clouds.front()->AgentsOnline(false);
    EnqueueProvisioning(*clouds.front());
    if (!e.daemon()->WaitForOutput(tmtest::Stream::kStdout,
                                   "\"msg\":\"waiting for VA agent registration in HJQ\"", 180s)) {
      std::fprintf(stderr, "the provisioning did not reach its agent wait:\n%s\n",
                   e.Logs().c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(2s);
    s.running_threads = Threads(pid);
  }
  // A running provisioning undoes its work on the way out.
  auto status = e.Stop(SIGTERM, 180s);
  if (!status.ok() || status->code != 0) {
    std::fprintf(stderr, "the daemon did not end cleanly with %d registrations:\n%s\n", count,
                 e.Logs().c_str());
    std::exit(1);
  }
  return s;
}

template <typename F>
double Median(const std::vector<Sample>& v, F field) {
  std::vector<double> xs;
  for (const Sample& s : v) xs.push_back(field(s));
  std::sort(xs.begin(), xs.end());
  if (xs.empty()) return 0;
  const size_t n = xs.size();
  return n % 2 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <tethermill binary> [runs] [counts, e.g. 0,1,50]\n", argv[0]);
    return 2;
  }
  if (!tmtest::PgAvailable()) {
    std::fprintf(stderr, "TETHERMILL_TEST_PG is not set (scripts/pg start)\n");
    return 2;
  }
  const std::string binary = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<int> counts;
  {
    std::stringstream in(argc > 3 ? argv[3] : "0,1,50");
    for (std::string item; std::getline(in, item, ',');) counts.push_back(std::atoi(item.c_str()));
  }
  if (runs < 1 || counts.empty() || counts.front() != 0) {
    std::fprintf(stderr, "runs must be >= 1 and the counts must start with 0 (the baseline)\n");
    return 2;
  }
  const cpu_set_t daemon_cpu = CpuSet(Env("DAEMON_CPU", "2"));
  const cpu_set_t load_cpus = CpuSet(Env("LOAD_CPUS", "4,5"));
  sched_setaffinity(0, sizeof(load_cpus), &load_cpus);

  std::map<int, std::vector<Sample>> samples;
  for (int r = 1; r <= runs; ++r) {
    for (int count : counts) {
      const Sample s = Measure(binary, count, daemon_cpu, load_cpus);
      std::printf(
          "run %d, %2d registration%s: start to \"started\" %.1f ms, to ready %.1f ms; idle PSS "
          "%.2f MiB, USS %.2f MiB, RSS %.2f MiB, %d threads",
          r, count, count == 1 ? " " : "s", s.started_ms, s.ready_ms, s.pss_mib, s.uss_mib,
          s.rss_mib, s.threads);
      if (s.running_threads >= 0) {
        std::printf("; %d threads with a provisioning running", s.running_threads);
      }
      std::printf("\n");
      std::fflush(stdout);
      samples[count].push_back(s);
    }
  }

  std::printf("medians over %d runs (ready: every registration's listener polls):\n", runs);
  for (int count : counts) {
    const auto& v = samples[count];
    std::printf(
        "  %2d registration%s: start to \"started\" %.1f ms, to ready %.1f ms; PSS %.2f MiB, USS "
        "%.2f MiB, RSS %.2f MiB, %.0f threads\n",
        count, count == 1 ? " " : "s", Median(v, [](const Sample& s) { return s.started_ms; }),
        Median(v, [](const Sample& s) { return s.ready_ms; }),
        Median(v, [](const Sample& s) { return s.pss_mib; }),
        Median(v, [](const Sample& s) { return s.uss_mib; }),
        Median(v, [](const Sample& s) { return s.rss_mib; }),
        Median(v, [](const Sample& s) { return static_cast<double>(s.threads); }));
  }
  const auto& base = samples[0];
  const double base_pss = Median(base, [](const Sample& s) { return s.pss_mib; });
  const double base_uss = Median(base, [](const Sample& s) { return s.uss_mib; });
  const double base_threads =
      Median(base, [](const Sample& s) { return static_cast<double>(s.threads); });
  for (int count : counts) {
    if (count == 0) continue;
    const auto& v = samples[count];
    const double pss = Median(v, [](const Sample& s) { return s.pss_mib; });
    const double uss = Median(v, [](const Sample& s) { return s.uss_mib; });
    const double threads =
        Median(v, [](const Sample& s) { return static_cast<double>(s.threads); });
    std::printf(
        "cost per registration at %d against none (baseline): PSS %.3f MiB, USS %.3f MiB, "
        "threads per idle registration %.2f (target <= 4)\n",
        count, (pss - base_pss) / count, (uss - base_uss) / count,
        (threads - base_threads) / count);
    if (count == 1) {
      std::printf("idle PSS with one registration: %.2f MiB (target <= 10 MiB)\n", pss);
      std::printf(
          "threads per running provisioning (one registration, its provisioning waiting for its "
          "appliance's agent, against the same start idle): %.0f\n",
          Median(v, [](const Sample& s) {
            return static_cast<double>(s.running_threads - s.threads);
          }));
    }
  }
  return 0;
}
