// The two tenant-group repair passes over 200 tenants of an older connector, each pass on the
// work it exists for, against the fake cluster's identity service and panel answering every
// call 10 ms late (a distant cluster), over the local PostgreSQL named by TETHERMILL_TEST_PG
// (skipped without it):
//   "backfill": "tenant-group-backfill" over tenants that are each a project on the cluster and
//     have none of their six group pointers;
//   "reader_so": "reader-support-operator-groups" over tenants that have their admin group (on
//     the cluster and in the row) but neither reader nor support-operator group, and whose
//     identity providers hold no rule yet.
// Each pass starts from its own database and cluster, and runs twice: once to heal, once more
// over the healed cluster ("_healed").
//
// Baseline, in the same run: the pass's own calls (reads and changes, logins included) x 10 ms,
// the time a pass that waits for nothing but its calls, one after the other, would take. Per
// pass the counters give the wall time, its ratio to that baseline (target: at most 1.2), the
// calls and changes, the calls per tenant; the healed pass's changes must be 0 (target: reads
// only). Every change the healed pass makes is printed. The fakes run in this process, so their
// own work is in the wall time too: "_ratio_to_answer_time" sets the wall time against the time
// the fakes took to answer (the 10 ms and their work), which leaves only the passes' own cost
// (the database included) above 1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/answer_clock.h"
#include "bench/registration_seed.h"
#include "connector/internal/database/repository/repository.h"
#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/logic/model.h"
#include "connector/internal/reconcile/deps.h"
#include "connector/internal/reconcile/reader_support_operator_groups.h"
#include "connector/internal/reconcile/run_one.h"
#include "connector/internal/reconcile/tenant_group_backfill.h"
#include "pkg/clients/prometheus/api.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/clusterfake/step_faults.h"
#include "testing/pg/temp_database.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kLatency = 10ms;
constexpr int kTenants = 200;
const char* const kRegistrationUUID = "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";

struct PassFigures {
  size_t calls = 0;
  size_t changes = 0;
  double wall_ms = 0;
  double answering_ms = 0;
  std::vector<std::string> change_log;
};

using benchclock::AnswerClock;

// The tenants' group columns: none, or only the admin group.
enum class Groups { kNone, kAdminOnly };

// The connector's configuration row, one registered registration with both identity providers
// and kTenants provisioned tenants whose projects exist on the cluster. With kAdminOnly each
// tenant's admin group "grp-t<i>" exists on the cluster and is in its row; the other group
// columns are empty.
core::Error Seed(const core::Context& ctx, clusterfake::HubEnv& env, tmtest::TempDatabase& raw,
                 database::Database& db, Groups groups) {
  auto reg_id = benchseed::SeedRegistration(ctx, env, db, kRegistrationUUID, "reg");
  if (!reg_id.ok()) return reg_id.error();
  for (int i = 0; i < kTenants; ++i) {
    const std::string name = "t" + std::to_string(i);
    env.cluster.identity().Add("projects",
                               {{"id", "p-" + name}, {"name", name}, {"domain_id", env.domain_id}});
    if (groups == Groups::kAdminOnly) {
      env.cluster.identity().Add(
          "groups", {{"id", "g-" + name}, {"name", "grp-" + name}, {"domain_id", env.domain_id}});
    }
  }
  const std::string admin_id = groups == Groups::kAdminOnly ? "'g-t' || i" : "''";
  const std::string admin_name = groups == Groups::kAdminOnly ? "'grp-t' || i" : "''";
  return raw.Exec(
      "INSERT INTO tenants (uuid, name, registration_id, kind, status, kpx_project_id, "
      "kpx_project_name, group_id, group_name, reader_group_id, reader_group_name, "
      "support_operator_group_id, support_operator_group_name) "
      "SELECT md5(i::text)::uuid, 'T' || i, r.id, 'customer', 'provisioned', 'p-t' || i, 't' || "
      "i, " +
      admin_id + ", " + admin_name + ", '', '', '', '' FROM generate_series(0, " +
      std::to_string(kTenants - 1) + ") AS i, registrations r WHERE r.uuid = '" +
      kRegistrationUUID + "'");
}

PassFigures RunPass(const core::Context& ctx, clusterfake::HubEnv& env, AnswerClock& answers,
                    const reconcile::Reconciler& r, benchmark::State& state) {
  clusterfake::StepFaults& faults = env.cluster.faults();
  faults.Reset();
  answers.TakeMs();
  const auto start = std::chrono::steady_clock::now();
  reconcile::StepRun run = reconcile::RunOne(ctx, r);
  PassFigures p;
  p.wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (run.error) state.SkipWithError((r.Name() + ": " + run.error.text()).c_str());
  p.answering_ms = answers.TakeMs();
  p.calls = faults.Calls().size();
  p.change_log = faults.Log();
  p.changes = p.change_log.size();
  return p;
}

void Report(benchmark::State& state, const std::string& name, const PassFigures& p) {
  const double latency_ms = std::chrono::duration<double, std::milli>(kLatency).count();
  state.counters[name + "_wall_ms"] = p.wall_ms;
  state.counters[name + "_ratio_to_calls_x_10ms"] =
      p.calls == 0 ? 0 : p.wall_ms / (static_cast<double>(p.calls) * latency_ms);
  state.counters[name + "_ratio_to_answer_time"] =
      p.answering_ms == 0 ? 0 : p.wall_ms / p.answering_ms;
  state.counters[name + "_calls"] = static_cast<double>(p.calls);
  state.counters[name + "_changes"] = static_cast<double>(p.changes);
  state.counters[name + "_calls_per_tenant"] = static_cast<double>(p.calls) / kTenants;
}

// A healed cluster needs no change: each one is printed, to be explained or removed.
void PrintChanges(const std::string& name, const PassFigures& p) {
  for (const std::string& change : p.change_log) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), change.c_str());
  }
}

using PassFactory = std::shared_ptr<const reconcile::Reconciler> (*)(reconcile::Deps);

// Seeds a database and cluster of their own with `groups`, runs the pass made by `make` on them
// and then once more, and reports both runs as `name` and `name`_healed. Called and left with
// the timing paused: only the two runs are timed. False when the benchmark was stopped with an
// error.
bool MeasurePassPaused(benchmark::State& state, const std::string& name, Groups groups,
                       PassFactory make) {
  auto db = tmtest::MigratedDatabase::Create();
  if (!db.ok()) {
    state.SkipWithError(db.error().text().c_str());
    return false;
  }
  const std::shared_ptr<repository::Repository>& repo = (*db)->repo();
  const database::Options opts = (*db)->raw().Options();
  AnswerClock answers;  // outlives the fake servers that call it
  clusterfake::HubEnv env;
  if (core::Error err = Seed(env.ctx, env, (*db)->raw(), *repo, groups)) {
    state.SkipWithError((name + " seed: " + err.text()).c_str());
    return false;
  }
  webcp::API panel = env.panel;
  reconcile::Deps deps;
  deps.zv_hub = std::make_shared<zarnvelt::hub>(
      env.hub,
      [] {
        return prometheus::NewAPI(*urlx::Parse("http://127.0.0.1:9/"),
                                  httpcx::ClientBuilder(clocking::Real()).Build());
      },
      [panel] { return panel; });
  deps.db = repo;
  deps.config_store =
      std::shared_ptr<database::ZarnVeltConfigStore>(repo, &repo->ZarnVeltConfigStore());
  auto model = logic::NewModel((*db)->pool(), std::nullopt,
                               {opts.client_secret_key, opts.oidc_client_secret_key});
  deps.registrations = model->Registrations();
  auto pass = make(deps);
  env.cluster.faults().SetLatency(kLatency);
  answers.Attach(env.cluster.keystone().server());
  answers.Attach(env.cluster.panel().server());
  state.ResumeTiming();

  const PassFigures heal = RunPass(env.ctx, env, answers, *pass, state);
  const PassFigures again = RunPass(env.ctx, env, answers, *pass, state);

  state.PauseTiming();
  Report(state, name, heal);
  Report(state, name + "_healed", again);
  PrintChanges(name + "_healed", again);
  return true;
}

bool MeasurePass(benchmark::State& state, const std::string& name, Groups groups,
                 PassFactory make) {
  state.PauseTiming();
  const bool ok = MeasurePassPaused(state, name, groups, make);
  state.ResumeTiming();
  return ok;
}

void BM_TenantGroupPasses(benchmark::State& state) {
  if (!tmtest::PgAvailable()) {
    state.SkipWithError("TETHERMILL_TEST_PG is not set");
    return;
  }
  for (auto _ : state) {
    if (!MeasurePass(state, "backfill", Groups::kNone, &reconcile::NewTenantGroupBackfill)) return;
    if (!MeasurePass(state, "reader_so", Groups::kAdminOnly,
                     &reconcile::NewReaderSupportOperatorGroups)) {
      return;
    }
  }
}

BENCHMARK(BM_TenantGroupPasses)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
