// One pass of "partner-access" over a registration with 200 customers, each three partners below
// the registration's own partner (5 partners at the first level, 10 at the second, 20 at the
// third, 10 customers under each of those), against the account-server fake answering every
// call 10 ms late (a distant cloud), the fast fake cluster and the local PostgreSQL named by
// TETHERMILL_TEST_PG (skipped without it). The cluster's and panel's calls are not delayed. A
// first pass makes the 70 partner groups and their roles ("first_pass_..." counters); the
// timed pass finds them in place, as the passes that tenant events start mostly do.
//
// Counters: "account_calls" and "account_calls_per_customer" (a tenant read once per pass),
// against "two_reads_per_level_per_customer", what reading the current tenant and its parent
// at every level would cost (2 x 3 levels, one read at the level that meets the owner, one
// for the pricing mode: 8); "wall_ms" and "ratio_to_account_calls_x_10ms", the pass's wall
// time against the time its account-server calls would take one after another (target: at most
// 1.2; the pass reads several chains at a time, so it may stay well below 1); "cluster_calls",
// the OpenStack and panel requests; "bare_calls_ms" and "ratio_to_bare_calls", the same number
// of bare account-server reads in a row in the same run, and the pass against them (on a loaded
// machine a 10 ms answer takes longer than 10 ms); "account_answer_ms" and "cluster_answer_ms",
// the time the in-process fakes took to answer the pass, summed over its calls (the account
// server's 10 ms as the machine delivered them, and the fakes' own work), and
// "ratio_to_answer_time", the pass against them: the account reads overlap, so their sum is
// more than the time they held the pass, and the ratio is below 1 by about what the overlap
// saved; "account_connections", the connections its account reads used (about one for each
// read in flight at once, when the client keeps its connections).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench/answer_clock.h"
#include "bench/registration_seed.h"
#include "connector/internal/database/migrations/apply.h"
#include "connector/internal/database/open.h"
#include "connector/internal/database/repository/repository.h"
#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/logic/model.h"
#include "connector/internal/reconcile/accounts_fake_test.h"
#include "connector/internal/reconcile/partner_access.h"
#include "connector/internal/reconcile/record.h"
#include "connector/internal/reconcile/run_one.h"
#include "pkg/clients/prometheus/api.h"
#include "pkg/ignoring/ignoring.h"
#include "testing/cloudfake/account_server.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/pg/temp_database.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kLatency = 10ms;
constexpr int kFirstLevel = 5;
constexpr int kFanOut = 2;             // partners under each partner of the levels above
constexpr int kCustomersPerLeaf = 10;  // 5 x 2 x 2 leaves x 10 = 200 customers
constexpr int kDepth = 3;
constexpr double kTwoReadsPerLevel = 2 * kDepth + 1 + 1;

constexpr char kOwner[] = "a0000000-0000-4000-8000-000000000000";
constexpr char kRegistration[] = "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";

std::string TenantID(int level, int n) {
  return fmt::format("{:08x}-0000-4000-8000-{:012d}", level + 1, n);
}

template <class T>
std::shared_ptr<T> Borrowed(T& owned) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &owned);
}

struct Seeded {
  int customers = 0;
  std::string error;
};

// The tree in the account server; the configuration, the registration and its customers (with
// their projects on the cluster) in the database.
Seeded Seed(const core::Context& ctx, tmtest::TempDatabase& raw, repository::Repository& repo,
            clusterfake::HubEnv& env, cloudfake::AccountServer& accounts) {
  Seeded out;
  auto put = [&](const std::string& id, const char* kind, const std::string& parent) {
    nlohmann::json t = {
        {"id", id}, {"kind", kind}, {"parent_id", parent}, {"pricing_mode", "production"}};
    accounts.PutTenant(id, t.dump());
  };
  put(kOwner, "partner", "00000000-0000-0000-0000-000000000000");
  std::vector<std::string> level = {kOwner};
  for (int depth = 0; depth < kDepth; ++depth) {
    std::vector<std::string> next;
    const int width = depth == 0 ? kFirstLevel : kFanOut;
    for (const std::string& parent : level) {
      for (int i = 0; i < width; ++i) {
        next.push_back(TenantID(depth, static_cast<int>(next.size())));
        put(next.back(), "partner", parent);
      }
    }
    level = std::move(next);
  }
  auto reg_id = benchseed::SeedRegistration(ctx, env, repo, kRegistration, "bench");
  core::Error err = reg_id.error();
  if (!err) {
    err = raw.Exec("UPDATE registrations SET partner_id = '" + std::string(kOwner) +
                   "' WHERE id = " + std::to_string(*reg_id));
  }
  if (err) {
    out.error = err.text();
    return out;
  }
  for (const std::string& leaf : level) {
    for (int i = 0; i < kCustomersPerLeaf; ++i) {
      const std::string id = TenantID(kDepth, out.customers++);
      put(id, "customer", leaf);
      const std::string project = "p-" + id;
      env.cluster.identity().Add("projects",
                                 {{"id", project}, {"name", id}, {"domain_id", env.domain_id}});
      if (core::Error e = raw.Exec(
              "INSERT INTO tenants (uuid, name, registration_id, kind, status, kpx_project_id, "
              "kpx_project_name) VALUES ('" +
              id + "', 'T', " + std::to_string(*reg_id) + ", 'customer', 'provisioned', '" +
              project + "', '" + id + "')")) {
        out.error = e.text();
        return out;
      }
    }
  }
  return out;
}

void BM_PartnerAccess200Customers(benchmark::State& state) {
  if (!tmtest::PgAvailable()) {
    state.SkipWithError("TETHERMILL_TEST_PG is not set");
    return;
  }
  auto raw = tmtest::TempDatabase::Create();
  if (!raw.ok()) {
    state.SkipWithError(raw.error().text().c_str());
    return;
  }
  core::Context bg = core::Context::Background();
  database::Options opts = (*raw)->Options();
  auto pool = database::Open(bg, opts, false);
  if (!pool.ok() || migrations::ApplyMigrations(bg, *pool, migrations::Direction::kUp)) {
    state.SkipWithError("database set-up failed");
    return;
  }
  const database::SecretKeys keys{opts.client_secret_key, opts.oidc_client_secret_key};
  repository::Repository repo(
      *pool,
      database::TxManager(*pool, database::TxOptions{opts.transaction_isolation_level, false}),
      keys);
  auto model = logic::NewModel(*pool, std::nullopt, keys);
  // Declared before the servers that call them.
  benchclock::AnswerClock account_answers;
  benchclock::AnswerClock cluster_answers;
  clusterfake::HubEnv env;
  httpfake::Server cloud;
  cloudfake::AccountServer accounts(cloud);
  std::atomic<int64_t> account_calls{0};
  cloud.Intercept([&account_calls](server::Handler next) -> server::Handler {
    return [&account_calls, next = std::move(next)](server::Request& req) {
      ++account_calls;
      std::this_thread::sleep_for(kLatency);
      return next(req);
    };
  });
  account_answers.Attach(cloud);
  cluster_answers.Attach(env.cluster.keystone().server());
  cluster_answers.Attach(env.cluster.panel().server());
  const Seeded seeded = Seed(env.ctx, **raw, repo, env, accounts);
  if (!seeded.error.empty()) {
    state.SkipWithError(seeded.error.c_str());
    return;
  }

  reconcile::Deps deps;
  webcp::API panel = env.panel;
  deps.zv_hub = std::make_shared<zarnvelt::hub>(
      env.hub,
      [] {
        return prometheus::NewAPI(*urlx::Parse("http://127.0.0.1:9/"),
                                  httpcx::ClientBuilder(clocking::Real()).Build());
      },
      [panel] { return panel; });
  deps.db = Borrowed<database::Database>(repo);
  deps.config_store = Borrowed(repo.ZarnVeltConfigStore());
  deps.registrations = model->Registrations();
  auto reconciler =
      reconcile::NewPartnerAccess(deps, reconcile::testing::FakeAccounts(cloud.Url()));

  // The first pass makes the partner groups and their roles; the next ones find them in place,
  // as the passes the tenant events start mostly do.
  account_calls = 0;
  env.cluster.faults().Reset();
  auto heal_start = std::chrono::steady_clock::now();
  reconcile::StepRun healed = reconcile::RunOne(env.ctx, *reconciler);
  const double heal_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - heal_start)
          .count();
  const double heal_account_calls = static_cast<double>(account_calls.load());
  const double heal_cluster_calls = static_cast<double>(env.cluster.faults().Calls().size());
  if (healed.error) {
    state.SkipWithError(healed.error.text().c_str());
    return;
  }

  double wall_ms = 0;
  double account_answer_ms = 0;
  double cluster_answer_ms = 0;
  double account_connections = 0;
  for (auto _ : state) {
    account_calls = 0;
    env.cluster.faults().Reset();
    account_answers.TakeMs();
    cluster_answers.TakeMs();
    cloud.ClearRequests();
    const auto start = std::chrono::steady_clock::now();
    reconcile::StepRun run = reconcile::RunOne(env.ctx, *reconciler);
    wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    account_answer_ms = account_answers.TakeMs();
    cluster_answer_ms = cluster_answers.TakeMs();
    account_connections = static_cast<double>(cloud.Connections());
    const auto* res = reconcile::ResultAs<reconcile::PartnerAccessResult>(run.step.result);
    if (run.error || res == nullptr || !res->failures.empty() ||
        res->processed != seeded.customers) {
      std::string why = run.error ? run.error.text() : "no result";
      if (res != nullptr) {
        why = fmt::format("{} of {} customers processed", res->processed, seeded.customers);
        if (!res->failures.empty()) why += ": " + res->failures[0].error;
      }
      state.SkipWithError(why.c_str());
      break;
    }
  }
  const double calls = static_cast<double>(account_calls.load());
  // The same number of bare account-server reads one after another, through the same client, in
  // the same run: what the pass's reads cost on this machine, without the pass around them.
  auto api = reconcile::testing::FakeAccounts(cloud.Url())(logic::Registration{});
  const auto bare_start = std::chrono::steady_clock::now();
  const int64_t pass_calls = account_calls.load();
  for (int64_t i = 0; api.ok() && i < pass_calls; ++i) {
    ignoring::Drop(api->Tenants().Tenant(kOwner).Get(env.ctx, false).error(),
                   "only the time is measured");
  }
  const double bare_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - bare_start)
          .count();
  state.counters["customers"] = seeded.customers;
  state.counters["account_calls"] = calls;
  state.counters["account_calls_per_customer"] = calls / seeded.customers;
  state.counters["two_reads_per_level_per_customer"] = kTwoReadsPerLevel;
  state.counters["cluster_calls"] = static_cast<double>(env.cluster.faults().Calls().size());
  state.counters["wall_ms"] = wall_ms;
  state.counters["ratio_to_account_calls_x_10ms"] =
      wall_ms / (calls * std::chrono::duration<double, std::milli>(kLatency).count());
  state.counters["account_answer_ms"] = account_answer_ms;
  state.counters["cluster_answer_ms"] = cluster_answer_ms;
  state.counters["account_connections"] = account_connections;
  state.counters["ratio_to_answer_time"] = wall_ms / (account_answer_ms + cluster_answer_ms);
  state.counters["bare_calls_ms"] = bare_ms;
  state.counters["ratio_to_bare_calls"] = wall_ms / bare_ms;
  state.counters["first_pass_wall_ms"] = heal_ms;
  state.counters["first_pass_account_calls"] = heal_account_calls;
  state.counters["first_pass_cluster_calls"] = heal_cluster_calls;
  state.counters["first_pass_ratio_to_account_calls_x_10ms"] =
      heal_ms / (heal_account_calls * std::chrono::duration<double, std::milli>(kLatency).count());
  ignoring::Drop((*pool)->Close(), "the benchmark is over");
}

BENCHMARK(BM_PartnerAccess200Customers)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
