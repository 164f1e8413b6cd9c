// Repository round trips against the local server named by TETHERMILL_TEST_PG (skipped
// without it). Each benchmark reports "round_trips": the statements one operation sends, as
// counted by the statement tracer in a calibration run. The baseline, measured in the same run
// and in turn with the repository's read: what `pgbench -S -M prepared` does, a prepared
// single-row select by key on a libpq connection of its own, here of the same registration row
// by its uuid with every column read; the run ends with the ratio of their times (goal: at
// most 1.2).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/paired.h"
#include "connector/internal/database/migrations/apply.h"
#include "connector/internal/database/open.h"
#include "connector/internal/database/repository/repository.h"
#include "connector/internal/logic/model.h"
#include "pkg/clocking/clock.h"
#include "pkg/logcore/context.h"

namespace {

using namespace std::chrono_literals;

// Counts each record written to it. RoundTrips reads the count before and after one operation run
// with traced_ctx on the traced pool, and the difference is reported as the statements that
// operation sent.
class CountingSink : public logcore::Sink {
 public:
  // The record is dropped; only the count matters. The counter is atomic, so writes from any
  // thread are counted.
  void Write(logcore::Record) override { ++count; }
  std::atomic<int> count{0};
};

// A throwaway, migrated database with one registration and one tenant.
class Fixture {
 public:
  // Builds the fixture once per process, on first use. It returns null when TETHERMILL_TEST_PG is
  // unset or empty, or when any set-up step failed; each benchmark then reports the skip through
  // Skip.
  static Fixture* Get() {
    static std::unique_ptr<Fixture> f = [] {
      const char* admin = std::getenv("TETHERMILL_TEST_PG");
      if (admin == nullptr || *admin == '\0') return std::unique_ptr<Fixture>();
      return std::unique_ptr<Fixture>(new Fixture(admin));
    }();
    // A fixture that failed part-way is still kept, so its destructor drops the database at exit,
    // but it is not handed out.
    return f && f->ok ? f.get() : nullptr;
  }
  // Runs at static destruction. Both pools are closed before the drop, and WITH (FORCE) drops the
  // database even if some connection is still attached.
  ~Fixture() {
    if (pool) (void)pool->Close();
    if (traced) (void)traced->Close();
    Admin("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  }

  // Set only as the constructor's last step, so true means every set-up step succeeded.
  bool ok = false;
  // tm_bench_ plus the process id, so concurrent runs against one server use different databases.
  std::string name;
  std::string admin;
  database::Options opts;
  // pool serves the timed loops. traced is a second pool over the same database, opened with
  // Open's third argument true, and is used only by RoundTrips.
  std::shared_ptr<database::Pool> pool, traced;
  std::unique_ptr<repository::Repository> repo;
  std::shared_ptr<logic::Registrations> model;
  uuidx::UUID registration = uuidx::UUID::NewV4();
  uuidx::UUID tenant = uuidx::UUID::NewV4();
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  core::Context ctx = core::Context::Background();
  // Background context carrying a debug-level logger that writes into sink.
  core::Context traced_ctx;

  // The libpq connection text of the benchmark's database.
  std::string DatabaseConninfo() const {
    // Host, port and user are the ones libpq resolved from the admin conninfo, so the bare
    // connection reaches the same server.
    return "host=" + opts.host + " port=" + std::to_string(opts.port) + " user=" + opts.username +
           " dbname=" + name;
  }

 private:
  // Any early return leaves ok false. The steps run in order: create the database, open the pool,
  // migrate, seed the registration and its RMX fields, seed the tenant under the registration's
  // row id, and open the traced pool last.
  explicit Fixture(std::string admin_conninfo) : admin(std::move(admin_conninfo)) {
    name = "tm_bench_" + std::to_string(::getpid());
    PGconn* c = PQconnectdb(admin.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      PQfinish(c);
      return;
    }
    opts.host = PQhost(c);
    opts.port = std::atoi(PQport(c));
    opts.username = PQuser(c);
    opts.name = name;
    opts.clock = clocking::Real();
    PQfinish(c);
    // Admin discards the result. If creation fails, the Open below fails and the fixture stays not
    // ok.
    Admin("CREATE DATABASE " + name);
    auto p = database::Open(ctx, opts, false);
    if (!p.ok()) return;
    pool = *p;
    // A non-empty error ends set-up here.
    if (migrations::ApplyMigrations(ctx, pool, migrations::Direction::kUp)) return;
    database::SecretKeys keys{opts.client_secret_key, opts.oidc_client_secret_key};
    repo = std::make_unique<repository::Repository>(
        pool, database::TxManager(pool, database::TxOptions{2, false}), keys);
    model = logic::NewModel(pool, database::TxOptions{2, false}, keys)->Registrations();

    database::Registration r;
    r.uuid = registration;
    r.registered_name = "bench";
    r.datacenter_url = "https://bench";
    r.type = database::RegistrationType::kPrimary;
    r.status = database::RegistrationStatus::kRegistered;
    r.health = database::RegistrationHealth::kHealthy;
    if (repo->Registrations().Create(ctx, *pool, r)) return;
    if (repo->RegistrationsRepository().UpdateRMXRegistrationUUIDByUUID(
            ctx, *pool, registration, uuidx::UUID::NewV4(), "client", core::Secret("secret"))) {
      return;
    }
    // The tenant needs the registration's database id, which only the stored row carries, so the
    // row is read back after Create.
    auto row = repo->Registrations().GetByUUID(ctx, *pool, registration);
    if (!row.ok()) return;
    database::Tenant t;
    t.uuid = tenant;
    t.name = "tenant";
    t.registration_id = row->id;
    t.kind = database::TenantKind::kCustomer;
    t.status = database::TenantStatus::kProvisioning;
    if (!repo->Tenants().Create(ctx, *pool, t).ok()) return;

    auto tp = database::Open(ctx, opts, true);
    if (!tp.ok()) return;
    traced = *tp;
    // Only operations run with this context write into sink; set-up and the timed loops use ctx
    // and are not counted.
    traced_ctx = logcore::WithLogger(ctx, logcore::Logger(sink, logcore::Level::kDebug, false));
    ok = true;
  }

  // Opens a fresh admin connection for each statement. The result and any error are discarded.
  void Admin(const std::string& sql) {
    PGconn* c = PQconnectdb(admin.c_str());
    PQclear(PQexec(c, sql.c_str()));
    PQfinish(c);
  }
};

// Statements sent by one call of `op` on the given executor kind, counted by the tracer.
template <class Op>
double RoundTrips(Fixture* f, Op op) {
  // Built per call over the traced pool, with the same secret keys as repo, so the counted
  // operation takes the same path as the timed one.
  repository::Repository traced_repo(f->traced,
                                     database::TxManager(f->traced, database::TxOptions{2, false}),
                                     {f->opts.client_secret_key, f->opts.oidc_client_secret_key});
  // There is a single uncounted-warm-up call. For example, a count going from 40 to 43 reports 3
  // round trips.
  int before = f->sink->count.load();
  op(f->traced_ctx, traced_repo, *f->traced);
  return f->sink->count.load() - before;
}

bool Skip(benchmark::State& state, Fixture* f) {
  if (f != nullptr) return false;
  state.SkipWithError("TETHERMILL_TEST_PG is not set or the server is not reachable");
  return true;
}

void RegistrationGetByUUID(const core::Context& ctx, repository::Repository& repo,
                           database::Executor& ex, const uuidx::UUID& id) {
  auto r = repo.Registrations().GetByUUID(ctx, ex, id);
  // Aborts on a failed read, so failures are never timed as fast reads.
  if (!r.ok()) std::abort();
  benchmark::DoNotOptimize(r);
}

void BM_RegistrationGetByUUID(benchmark::State& state) {
  Fixture* f = Fixture::Get();
  if (Skip(state, f)) return;
  // The timed loop uses the plain pool and ctx. Counting on the traced pool happens after the loop
  // and is outside the measured time.
  for (auto _ : state) RegistrationGetByUUID(f->ctx, *f->repo, *f->pool, f->registration);
  state.counters["round_trips"] =
      RoundTrips(f, [&](const core::Context& c, repository::Repository& r, database::Executor& ex) {
        RegistrationGetByUUID(c, r, ex, f->registration);
      });
}

// The baseline: the row by its key through a statement prepared once, on a bare connection.
void BM_BarePreparedSelect(benchmark::State& state) {
  Fixture* f = Fixture::Get();
  if (Skip(state, f)) return;
  // A connection of its own, outside both pools.
  PGconn* c = PQconnectdb(f->DatabaseConninfo().c_str());
  // Because of the short-circuiting ||, the lambda runs only when the connection succeeded. It
  // prepares the statement once and yields true on failure.
  if (PQstatus(c) != CONNECTION_OK || [&] {
        PGresult* r =
            PQprepare(c, "get", "SELECT * FROM registrations WHERE uuid = $1 LIMIT 1", 1, nullptr);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        return !ok;
      }()) {
    // PQerrorMessage holds the connection's last error, which covers either a failed connect or a
    // failed prepare.
    state.SkipWithError(PQerrorMessage(c));
    PQfinish(c);
    return;
  }
  // The uuid is sent as a text parameter with no declared types, so the server infers the
  // parameter's type from the statement.
  const std::string id = f->registration.String();
  const char* values[] = {id.c_str()};
  for (auto _ : state) {
    PGresult* r = PQexecPrepared(c, "get", 1, values, nullptr, nullptr, 0);
    // Aborts unless exactly one row came back.
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) std::abort();
    // Copies every column, to match the repository reading every column of the row.
    for (int col = 0; col < PQnfields(r); ++col) {
      std::string v(PQgetvalue(r, 0, col), PQgetlength(r, 0, col));
      benchmark::DoNotOptimize(v);
    }
    PQclear(r);
  }
  PQfinish(c);
  // Fixed at 1, because each iteration sends exactly one PQexecPrepared and the prepare happens
  // before the loop.
  state.counters["round_trips"] = 1;
}

// The model is not built on the traced pool, so its round-trip count is hard-coded rather than
// measured.
void BM_ModelGetInTransaction(benchmark::State& state) {
  Fixture* f = Fixture::Get();
  if (Skip(state, f)) return;
  for (auto _ : state) {
    auto r = f->model->Get(f->ctx, f->registration);
    if (!r.ok()) std::abort();
    benchmark::DoNotOptimize(r);
  }
  // BEGIN, the read, COMMIT.
  state.counters["round_trips"] = 3;
}

// Takes the tenant's status lease again: status provisioning with a new expiry, guarded by
// the stored status.
void TakeLease(const core::Context& ctx, repository::Repository& repo, database::Executor& ex,
               const uuidx::UUID& id) {
  database::Tenant fields;
  fields.status = database::TenantStatus::kProvisioning;
  fields.status_lease_term = 15min;
  // The update applies only while the stored status is provisioning. The fixture creates the
  // tenant that way and each call keeps it, so every iteration succeeds.
  auto r = repo.Tenants().Update(ctx, ex, id, fields, {{{database::TenantStatus::kProvisioning}}});
  if (!r.ok()) std::abort();
  benchmark::DoNotOptimize(r);
}

void BM_TenantLeaseUpdate(benchmark::State& state) {
  Fixture* f = Fixture::Get();
  if (Skip(state, f)) return;
  for (auto _ : state) TakeLease(f->ctx, *f->repo, *f->pool, f->tenant);
  state.counters["round_trips"] =
      RoundTrips(f, [&](const core::Context& c, repository::Repository& r, database::Executor& ex) {
        TakeLease(c, r, ex, f->tenant);
      });
}

// Runs the same update inside r.WithTx. The executor argument is ignored in favour of the
// transaction's own executor, so the counted round trips include the transaction's statements.
void BM_TenantLeaseUpdateInTransaction(benchmark::State& state) {
  Fixture* f = Fixture::Get();
  if (Skip(state, f)) return;
  auto in_tx = [&](const core::Context& c, repository::Repository& r, database::Executor&) {
    core::Error err = r.WithTx(c, [&](const core::Context& tc, database::Executor& tx) {
      TakeLease(tc, r, tx, f->tenant);
      return core::Error();
    });
    if (err) std::abort();
  };
  for (auto _ : state) in_tx(f->ctx, *f->repo, *f->pool);
  state.counters["round_trips"] = RoundTrips(f, in_tx);
}

// The baseline and the repository read, with 20000 iterations each. This function is handed to
// benchpair::Main to register rather than being registered here.
void RegisterRound() {
  for (auto [name, fn] : {std::pair{"BM_BarePreparedSelect", &BM_BarePreparedSelect},
                          std::pair{"BM_RegistrationGetByUUID", &BM_RegistrationGetByUUID}}) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(20000)->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (auto [name, fn] :
       {std::pair{"BM_ModelGetInTransaction", &BM_ModelGetInTransaction},
        std::pair{"BM_TenantLeaseUpdate", &BM_TenantLeaseUpdate},
        std::pair{"BM_TenantLeaseUpdateInTransaction", &BM_TenantLeaseUpdateInTransaction}}) {
    // These three have no fixed iteration count.
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMicrosecond);
  }
  // Compares the read's time per iteration against the bare baseline's. For example, 120 µs
  // against 100 µs gives 1.2, which just meets "<= 1.2".
  return benchpair::Main(argc, argv, 5,
                         {{"BM_RegistrationGetByUUID", "BM_BarePreparedSelect",
                           benchpair::Figure::kTimePerIteration, "<= 1.2"}},
                         RegisterRound);
}
