/*
 * Tests the migration runner against a temporary PostgreSQL database, each test with its own pool
 * opened in SetUp. A test either applies the whole built-in list or a prefix of it through
 * ApplyMigrationList, then checks the resulting catalog with SQL read back through Value. Applying
 * a prefix first lets a test stop the schema at an earlier point, insert rows or objects that only
 * that schema accepts, and then finish the run; that is how data migrations and failure handling
 * are exercised. The concurrency tests open one pool per runner, so each runner has its own
 * sessions and only the advisory lock decides which one goes first.
 */
#include "connector/internal/database/migrations/apply.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "connector/internal/database/migrations/builtin.h"
#include "connector/internal/database/open.h"
#include "pkg/core/signal.h"
#include "pkg/logcore/context.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"
#include "testing/pg/temp_database.h"

namespace migrations {
namespace {

using namespace std::chrono_literals;

class MigrationsTest : public tmtest::PgDatabaseTest {
 protected:
  void SetUp() override {
    PgDatabaseTest::SetUp();
    // When the base fixture skipped or failed, no pool is opened and pool_ stays null, which
    // TearDown checks before closing it.
    if (IsSkipped() || HasFatalFailure()) return;
    auto pool = database::Open(ctx(), db().Options(), false);
    ASSERT_OK(pool);
    pool_ = *pool;
  }
  void TearDown() override {
    // The close result is ignored so the base TearDown always runs after it.
    if (pool_) (void)pool_->Close();
    PgDatabaseTest::TearDown();
  }

  std::shared_ptr<database::Pool> pool_;
};

// Pins the shape of the built-in list: 31 entries, each id starting with its own index zero-padded
// to four digits and an underscore, and only the two tenant_status additions flagged
// non-transactional.
TEST_F(MigrationsTest, BuiltInListIsOrderedAndUnique) {
  const auto& list = BuiltIn();
  ASSERT_EQ(list.size(), 31u);
  EXPECT_EQ(list.front()->ID(), "0000_init");
  EXPECT_EQ(list.back()->ID(), "0030_registration_flow_lease");
  for (size_t i = 0; i < list.size(); ++i) {
    std::string prefix = std::to_string(i);
    // Pads the index to four digits, e.g. 7 becomes "0007" and 30 becomes "0030"; 4 - size stays
    // non-negative while the list has fewer than 10000 entries.
    prefix.insert(0, 4 - prefix.size(), '0');
    EXPECT_EQ(list[i]->ID().substr(0, 5), prefix + "_");
    // Exactly these two ids are expected to be non-transactional, so a new migration that sets the
    // flag must be added to this check as well.
    bool non_tx = list[i]->ID() == "0014_add_soft_deleted_status" ||
                  list[i]->ID() == "0015_add_disabled_status";
    EXPECT_EQ(list[i]->NonTransactional(), non_tx) << list[i]->ID();
  }
}

// Runs the whole list on an empty database and compares enums, columns, indexes and constraints
// with the expected final schema; a second run must then record nothing new.
TEST_F(MigrationsTest, FirstStartBuildsTheSchemaAndSecondAppliesNothing) {
  ASSERT_FALSE(ApplyMigrations(ctx(), pool_, Direction::kUp));
  EXPECT_EQ(Value("SELECT count(*) FROM schema_migrations"), "31");
  // Kept so the second run can be checked: any new bookkeeping row it inserted would raise
  // max(applied_at) past this value.
  std::string applied_at = Value("SELECT max(applied_at)::text FROM schema_migrations");

  // Enum types with their values in declaration order.
  EXPECT_EQ(Value("SELECT string_agg(t.typname || '=' || (SELECT string_agg(enumlabel, ',' "
                  "ORDER BY enumsortorder) FROM pg_enum e WHERE e.enumtypid = t.oid), ' ' "
                  "ORDER BY t.typname) FROM pg_type t WHERE t.typtype = 'e'"),
            "registration_health=healthy,unhealthy "
            "registration_status=registered,registered_no_sso,unregistered,pending,configuring,"
            "failed,error "
            "registration_type=primary,secondary "
            "tenant_kind=partner,customer "
            "tenant_status=provisioning,provisioned,deprovisioning,error,soft_deleted,disabled "
            "va_deployment_status=deploying,deployed,failed,deleted");

  // Every column in physical order: name, type, nullability and default.
  struct TableCase {
    // Each expected string joins the table's columns with '|', each column as name, type,
    // nullability and default separated by spaces; a column without a default ends in a space
    // before the bar.
    std::string table;
    std::string columns;
  };
  const TableCase tables[] = {
      {"registrations",
       "id bigint NO nextval('registrations_id_seq'::regclass)|uuid uuid NO |"
       "registered_name text NO |datacenter_url text NO |admin_panel_url text YES |"
       "self_service_panel_url text YES |client_id text YES |client_secret text YES |"
       "registration_type registration_type NO |rmx_registration_uuid uuid YES |"
       "status registration_status NO 'pending'::registration_status|"
       "health registration_health NO 'unhealthy'::registration_health|partner_id uuid YES |"
       "partner_name text YES |created_at timestamp with time zone NO now()|"
       "updated_at timestamp with time zone NO now()|oidc_client_id text YES |"
       "oidc_client_secret text YES |idp_id text YES |dc_idp_id text YES |flow_expires_at "
       "timestamp with time zone YES (now() + '00:01:30'::interval)"},
      {"tenants",
       "uuid uuid NO |parent_uuid uuid YES |name text NO |registration_id bigint NO |"
       "kind tenant_kind NO |status tenant_status NO 'provisioning'::tenant_status|"
       "created_at timestamp with time zone NO now()|"
       "updated_at timestamp with time zone NO now()|"
       "status_expires_at timestamp with time zone YES |kpx_project_id text YES |"
       "kpx_project_name text YES |kpx_va_user_id text YES |kpx_va_user_name text YES |"
       "group_id text NO ''::text|group_name text NO ''::text|reader_group_id text NO ''::text|"
       "reader_group_name text NO ''::text|support_operator_group_id text NO ''::text|"
       "support_operator_group_name text NO ''::text|access_grant_uuids text NO ''::text|"
       "status_owner text YES "},
      {"zv_config",
       "domain_name text YES ''::text|domain_id text YES ''::text|va_project_id text YES "
       "''::text|created_at timestamp with time zone NO now()|"
       "updated_at timestamp with time zone NO now()|lock_row character NO 'X'::bpchar|"
       "default_storage_policy_id text YES |va_project_name text YES ''::text|"
       "va_flavor_id text NO ''::text|va_network_ids text NO ''::text|"
       "default_storage_policy_name text NO ''::text|domain_admin_group_id text NO ''::text|"
       "partner_group_ids text NO ''::text"},
      {"va_deployments",
       "id uuid NO |tenant_uuid uuid NO |kpx_vm_id character varying YES |"
       "va_build_version character varying YES |kpx_image_id character varying YES |"
       "status va_deployment_status NO 'deploying'::va_deployment_status|"
       "error_message text YES |created_at timestamp with time zone NO now()|"
       "updated_at timestamp with time zone NO now()|deployed_at timestamp with time zone YES "},
      {"reconcile_history",
       "name text NO |applied_at timestamp with time zone NO now()|summary text YES |"
       "incomplete boolean NO false"},
  };
  // Enum-typed columns report data_type as USER-DEFINED, so the query uses udt_name for them to
  // show the enum's own name, e.g. "status registration_status".
  for (const auto& t : tables) {
    EXPECT_EQ(Value("SELECT string_agg(column_name || ' ' || CASE WHEN data_type = "
                    "'USER-DEFINED' THEN udt_name ELSE data_type END || ' ' || is_nullable || "
                    "' ' || coalesce(column_default, ''), '|' ORDER BY ordinal_position) FROM "
                    "information_schema.columns WHERE table_schema = 'public' AND table_name = '" +
                    t.table + "'"),
              t.columns)
        << t.table;
  }
  // The two varchar lengths from 0005: kpx_vm_id is VARCHAR(255) and va_build_version is
  // VARCHAR(50), read back as "255,50".
  EXPECT_EQ(Value("SELECT character_maximum_length || ',' || (SELECT character_maximum_length "
                  "FROM information_schema.columns WHERE table_name = 'va_deployments' AND "
                  "column_name = 'va_build_version') FROM information_schema.columns WHERE "
                  "table_name = 'va_deployments' AND column_name = 'kpx_vm_id'"),
            "255,50");

  // Indexes and constraints by name.
  EXPECT_EQ(Value("SELECT string_agg(indexname, ' ' ORDER BY indexname) FROM pg_indexes WHERE "
                  "schemaname = 'public' AND indexname LIKE 'ux_%' OR indexname LIKE 'ix_%'"),
            "ix_tenants_parent_uuid ix_tenants_registration_id ix_va_deployments_status "
            "ix_va_deployments_tenant_uuid ux_registrations_dc_url "
            "ux_registrations_single_pending_or_configuring ux_registrations_uuid");
  // The partial unique index keys every row on the constant (1), so at most one row whose status
  // is pending or configuring can exist at a time.
  EXPECT_EQ(Value("SELECT indexdef FROM pg_indexes WHERE indexname = "
                  "'ux_registrations_single_pending_or_configuring'"),
            "CREATE UNIQUE INDEX ux_registrations_single_pending_or_configuring ON "
            "public.registrations USING btree ((1)) WHERE (status = ANY "
            "(ARRAY['pending'::registration_status, 'configuring'::registration_status]))");
  // contype letters from pg_constraint: c is a check, f a foreign key and u a unique constraint.
  EXPECT_EQ(Value("SELECT string_agg(conname || ':' || contype::text, ' ' ORDER BY conname) FROM "
                  "pg_constraint WHERE conname IN ('fk_tenants_parent_uuid', "
                  "'fk_tenants_registration_id', 'fk_va_deployments_tenant_uuid', "
                  "'uq_va_deployments_tenant_uuid', 'chk_kpx_project_id_not_empty', "
                  "'chk_kpx_project_name_not_empty')"),
            "chk_kpx_project_id_not_empty:c chk_kpx_project_name_not_empty:c "
            "fk_tenants_parent_uuid:f fk_tenants_registration_id:f "
            "fk_va_deployments_tenant_uuid:f uq_va_deployments_tenant_uuid:u");
  // One letter per foreign key, so "ccc" also fixes their count at three.
  EXPECT_EQ(Value("SELECT string_agg(confdeltype::text, '') FROM pg_constraint WHERE contype = "
                  "'f'"),
            "ccc");  // every foreign key cascades on delete

  // A second start applies nothing.
  ASSERT_FALSE(ApplyMigrations(ctx(), pool_, Direction::kUp));
  EXPECT_EQ(Value("SELECT count(*) FROM schema_migrations"), "31");
  EXPECT_EQ(Value("SELECT max(applied_at)::text FROM schema_migrations"), applied_at);
}

// A recorded id missing from the list must stop the run during the bookkeeping check, before any
// migration text is sent.
TEST_F(MigrationsTest, UnknownAppliedMigrationIsRefusedBeforeAnythingRuns) {
  // The bookkeeping table is made by hand with the runner's own layout, so the runner's CREATE
  // TABLE IF NOT EXISTS keeps it and then reads both rows.
  ASSERT_FALSE(db().Exec(
      "CREATE TABLE schema_migrations (id TEXT NOT NULL PRIMARY KEY, applied_at TIMESTAMPTZ NOT "
      "NULL DEFAULT NOW()); INSERT INTO schema_migrations (id) VALUES ('0000_init'), "
      "('0099_from_a_newer_release')"));
  core::Error err = ApplyMigrations(ctx(), pool_, Direction::kUp);
  ASSERT_THAT(
      err,
      tmtest::ErrorTextIs(
          "failed to apply migrations: unknown migration in database: 0099_from_a_newer_release"));
  // tenants is created by 0001_tenants, which is pending here; its absence shows that no migration
  // ran after the refusal.
  EXPECT_EQ(Value("SELECT count(*) FROM pg_tables WHERE tablename = 'tenants'"), "0");
}

// A migration that fails mid-run returns the wrapped database error, leaves the earlier migrations
// recorded, and rolls back its own partial work.
TEST_F(MigrationsTest, FailingMigrationStopsTheRunAndKeepsEarlierOnes) {
  // zv_config made by hand makes 0003's later siblings fail: 0016 adds constraints without a
  // guard, so a tenants table that already has them breaks that migration.
  ASSERT_FALSE(ApplyMigrationList(ctx(), pool_, {BuiltIn().begin(), BuiltIn().begin() + 16},
                                  Direction::kUp));
  // Creates the first of 0016's two constraints ahead of time, so 0016's first ALTER fails on a
  // duplicate name.
  ASSERT_FALSE(
      db().Exec("ALTER TABLE tenants ADD CONSTRAINT chk_kpx_project_id_not_empty CHECK (true)"));
  core::Error err = ApplyMigrations(ctx(), pool_, Direction::kUp);
  ASSERT_THAT(err, tmtest::ErrorTextIs(::testing::StartsWith(
                       "failed to apply migrations: migration "
                       "0016_check_kpx_project_not_empty failed: ERROR: constraint "
                       "\"chk_kpx_project_id_not_empty\" for relation \"tenants\" already "
                       "exists (SQLSTATE 42710)")));
  // Only the 16 rows of the first run remain: 0016 and every migration after it are unrecorded.
  EXPECT_EQ(Value("SELECT count(*) FROM schema_migrations"), "16");
  // Nothing of the failed migration's transaction is left.
  EXPECT_EQ(Value("SELECT count(*) FROM pg_constraint WHERE conname = "
                  "'chk_kpx_project_name_not_empty'"),
            "0");
}

// Stops the schema at two points to insert rows that later migrations must rewrite, then finishes
// the run and reads the rewritten values.
TEST_F(MigrationsTest, DataMigrationsFillAndMarkExistingRows) {
  // Up to 0018: zv_config still allows NULLs and reconcile_history does not exist yet.
  ASSERT_FALSE(ApplyMigrationList(ctx(), pool_, {BuiltIn().begin(), BuiltIn().begin() + 19},
                                  Direction::kUp));
  // Accepted only because 0006 dropped NOT NULL on these columns; 0019 must later replace these
  // NULLs with ''.
  ASSERT_FALSE(db().Exec("INSERT INTO zv_config (domain_name, domain_id) VALUES (NULL, NULL)"));
  // begin() + 26 stops after 0025, so reconcile_history exists but has no incomplete column yet.
  ASSERT_FALSE(ApplyMigrationList(ctx(), pool_, {BuiltIn().begin(), BuiltIn().begin() + 26},
                                  Direction::kUp));
  // 'before' is written while the incomplete column does not exist; 0026 then adds the column and
  // sets it to true on every existing row.
  ASSERT_FALSE(db().Exec("INSERT INTO reconcile_history (name) VALUES ('before')"));
  ASSERT_FALSE(ApplyMigrations(ctx(), pool_, Direction::kUp));
  // 'after' is written once 0026 has run, so it takes the column default of false.
  ASSERT_FALSE(db().Exec("INSERT INTO reconcile_history (name) VALUES ('after')"));

  // In PostgreSQL any NULL among the four joined columns would make the whole text NULL, so
  // "||||NULL" shows that 0019 set all four to '', while default_storage_policy_id was never
  // filled.
  EXPECT_EQ(Value("SELECT domain_id || '|' || domain_name || '|' || va_project_name || '|' || "
                  "va_project_id || '|' || coalesce(default_storage_policy_id, 'NULL') FROM "
                  "zv_config"),
            "||||NULL");
  EXPECT_EQ(Value("SELECT string_agg(name || '=' || incomplete, ' ' ORDER BY name) FROM "
                  "reconcile_history"),
            "after=false before=true");
}

// Every case must fail with an error whose text names the given constraint or index.
TEST_F(MigrationsTest, ConstraintsOfTheFinalSchema) {
  ASSERT_FALSE(ApplyMigrations(ctx(), pool_, Direction::kUp));
  // The first registration, pending, with which the two pending or configuring cases and the
  // duplicate url and uuid cases collide.
  ASSERT_FALSE(db().Exec(
      "INSERT INTO registrations (uuid, registered_name, datacenter_url, registration_type, "
      "status) VALUES ('11111111-1111-1111-1111-111111111111', 'a', 'https://a', 'primary', "
      "'pending')"));
  struct Case {
    const char* name;
    const char* sql;
    const char* constraint;
  };
  // The config case relies on lock_row defaulting to 'X' under a UNIQUE constraint, so a second
  // zv_config row collides; the tenant case takes its registration_id from the one existing
  // registration, so the foreign key holds and only the empty-project check can fail.
  const Case cases[] = {
      {"second pending",
       "INSERT INTO registrations (uuid, registered_name, datacenter_url, registration_type, "
       "status) VALUES ('22222222-2222-2222-2222-222222222222', 'b', 'https://b', 'secondary', "
       "'pending')",
       "ux_registrations_single_pending_or_configuring"},
      {"configuring beside pending",
       "INSERT INTO registrations (uuid, registered_name, datacenter_url, registration_type, "
       "status) VALUES ('22222222-2222-2222-2222-222222222222', 'b', 'https://b', 'secondary', "
       "'configuring')",
       "ux_registrations_single_pending_or_configuring"},
      {"same datacenter",
       "INSERT INTO registrations (uuid, registered_name, datacenter_url, registration_type, "
       "status) VALUES ('22222222-2222-2222-2222-222222222222', 'b', 'https://a', 'secondary', "
       "'registered')",
       "ux_registrations_dc_url"},
      {"same uuid",
       "INSERT INTO registrations (uuid, registered_name, datacenter_url, registration_type, "
       "status) VALUES ('11111111-1111-1111-1111-111111111111', 'b', 'https://b', 'secondary', "
       "'registered')",
       "ux_registrations_uuid"},
      {"second config row",
       "INSERT INTO zv_config (domain_id, domain_name) VALUES ('a', 'a'); INSERT INTO zv_config "
       "(domain_id, domain_name) VALUES ('b', 'b')",
       "zv_config_lock_row_key"},
      {"empty project id",
       "INSERT INTO tenants (uuid, name, registration_id, kind, kpx_project_id) SELECT "
       "'33333333-3333-3333-3333-333333333333', 't', id, 'customer', '' FROM registrations",
       "chk_kpx_project_id_not_empty"},
  };
  for (const auto& c : cases) {
    core::Error err = db().Exec(c.sql);
    // ASSERT stops at the first case that does not fail, and the streamed name tells which case it
    // was.
    ASSERT_THAT(err, tmtest::ErrorHasText(c.constraint)) << c.name;
  }
  // A registration that is no longer pending lets the next one be created.
  ASSERT_FALSE(db().Exec("UPDATE registrations SET status = 'registered'"));
  // cases[0] inserts a second pending row; it now succeeds because the first row falls outside the
  // index's status predicate, and its uuid and datacenter_url differ from the first row's.
  EXPECT_FALSE(db().Exec(cases[0].sql));
}

// Down runs the migrations newest first, each with its Down text and the deletion of its
// bookkeeping row; the bookkeeping table itself is kept.
TEST_F(MigrationsTest, DownUndoesEverythingAndUpRebuilds) {
  ASSERT_FALSE(ApplyMigrations(ctx(), pool_, Direction::kUp));
  ASSERT_FALSE(ApplyMigrations(ctx(), pool_, Direction::kDown));
  EXPECT_EQ(Value("SELECT count(*) FROM schema_migrations"), "0");
  // The migrations whose Down text is '' also lose their bookkeeping rows, because the runner
  // sends the delete even when there is no text to run.
  EXPECT_EQ(Value("SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename <> "
                  "'schema_migrations'"),
            "0");
  // With the bookkeeping table now empty, every migration counts as pending again, so all 31 run a
  // second time.
  ASSERT_FALSE(ApplyMigrations(ctx(), pool_, Direction::kUp));
  EXPECT_EQ(Value("SELECT count(*) FROM schema_migrations"), "31");
}

// A migration whose Up text is given; for tests of the runner.
class TextMigration final : public database::Migration {
 public:
  TextMigration(std::string id, std::string up, bool non_transactional)
      : id_(std::move(id)), up_(std::move(up)), non_transactional_(non_transactional) {}
  // An empty Down text, so going down the runner would only delete the bookkeeping row.
  std::string DownSQL() const override { return ""; }
  std::string ID() const override { return id_; }
  bool NonTransactional() const override { return non_transactional_; }
  std::string UpSQL() const override { return up_; }

 private:
  std::string id_, up_;
  bool non_transactional_;
};

// Four runners on separate pools, released together by the latch, apply one three-entry list; the
// advisory lock makes them take turns, so each text runs once and the later runners find
// everything recorded.
TEST_F(MigrationsTest, RunnersStartedTogetherApplyEachMigrationOnce) {
  // Each migration records its run; the first one fails when run twice.
  const std::vector<std::shared_ptr<const database::Migration>> list = {
      std::make_shared<TextMigration>("0000_runs", "CREATE TABLE runs (id TEXT NOT NULL)", false),
      std::make_shared<TextMigration>("0001_in_tx", "INSERT INTO runs VALUES ('0001')", false),
      std::make_shared<TextMigration>("0002_no_tx", "INSERT INTO runs VALUES ('0002')", true),
  };
  constexpr int kRunners = 4;
  // One pool per runner, so each runner holds the lock in its own session and the runners contend
  // the way separate processes would.
  std::vector<std::shared_ptr<database::Pool>> pools;
  for (int i = 0; i < kRunners; ++i) {
    auto pool = database::Open(ctx(), db().Options(), false);
    ASSERT_OK(pool);
    pools.push_back(*pool);
  }
  // Blocks each thread until all four have arrived, so the runs start as close together as the
  // scheduler allows.
  std::latch start(kRunners);
  std::vector<core::Error> errors(kRunners);
  std::vector<std::thread> runners;
  for (int i = 0; i < kRunners; ++i) {
    runners.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own slot of errors, so the vector needs no lock.
      errors[i] = ApplyMigrationList(ctx(), pools[i], list, Direction::kUp);
    });
  }
  for (auto& t : runners) t.join();
  for (const auto& err : errors) EXPECT_FALSE(err) << err.text();
  // 0000_runs only creates the table; the rows come from 0001 (in a transaction) and 0002 (outside
  // one), exactly one each if each migration ran once.
  EXPECT_EQ(Value("SELECT string_agg(id, ',' ORDER BY id) FROM runs"), "0001,0002");
  EXPECT_EQ(Value("SELECT count(*) FROM schema_migrations"), "3");
  // No session keeps the lock, and each pool kept its connection for the next user.
  EXPECT_EQ(
      Value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = (SELECT oid "
            "FROM pg_database WHERE datname = current_database())"),
      "0");
  // One connection opened per pool over the whole test; the test's own comment ties this to each
  // pool keeping its connection rather than discarding it.
  for (const auto& pool : pools) EXPECT_EQ(pool->stats().opened_total, 1);
}

// A migration lock held by another process is waited for, not skipped, and the wait is logged
// at once (every 30 s after: WaitNotice's own test); the end of the context ends the wait.
TEST_F(MigrationsTest, WaitForALockHeldElsewhereIsLogged) {
  // The decimal form of the runner's kLockKey, as pg_advisory_lock takes a bigint; if the two
  // differ, the runner would never have to wait.
  const std::string lock_key = "8389481980335645044";  // 0x746d6d6967726174
  // The holder uses its own pool, so the lock belongs to a session the runner cannot reuse.
  auto holder_pool = database::Open(ctx(), db().Options(), false);
  ASSERT_OK(holder_pool);
  // Two rounds with a fresh holder lock each time: in one the holder releases the lock, in the
  // other the runner's context is cancelled while it waits.
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "context ends" : "lock released");
    // The holder's Start result keeps its connection, and with it the session that owns the lock,
    // until Release below.
    auto holder = (*holder_pool)->Start(ctx(), "SELECT pg_advisory_lock(" + lock_key + ")", {});
    ASSERT_OK(holder);

    auto pool = database::Open(ctx(), db().Options(), false);
    ASSERT_OK(pool);
    tmtest::LogCapture logs;
    // The capture logger is where the runner's WaitNotice record lands; cancelling run_ctx through
    // stop must end the runner's blocking pg_advisory_lock call.
    auto [run_ctx, stop] = core::WithCancel(logcore::WithLogger(ctx(), logs.logger()));
    core::Error err;
    core::Signal done;
    // run_ctx is taken by an init-capture because a structured binding could not be named in a
    // lambda capture list before C++20.
    std::thread runner([&, run_ctx = run_ctx] {
      err = ApplyMigrations(run_ctx, *pool, Direction::kUp);
      done.Fire();
    });
    const std::string waiting = "waiting for the migration lock held by another process";
    // Polls for at most 500 × 10 ms, about 5 s, for the waiting notice to appear.
    for (int i = 0; i < 500 && !logs.Find(waiting); ++i) std::this_thread::sleep_for(10ms);
    auto record = logs.Find(waiting);
    ASSERT_TRUE(record);
    // A waited field of 0 shows the notice was logged at once, before any waiting time had passed.
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(*record, "waited").value_or(""), "0");
    // 100 ms later the runner must still be blocked on the held lock rather than having skipped
    // it.
    EXPECT_FALSE(done.WaitFor(100ms)) << "still waiting for the lock";

    if (cancel) {
      stop();
    } else {
      ASSERT_OK(
          holder->conn->Exec(ctx(), "SELECT pg_advisory_unlock(" + lock_key + ")", {}, nullptr));
    }
    // Up to 10 s for the runner to see either the unlock or the cancellation and return.
    EXPECT_TRUE(done.WaitFor(10s));
    runner.join();
    // Only the cancelled round fails; the released round must apply the migrations without error.
    EXPECT_EQ(static_cast<bool>(err), cancel) << err.text();
    if (cancel) {
      // rfind with position 0 can only match at the start, so a result of 0 means the text begins
      // with that prefix.
      EXPECT_EQ(
          err.text().rfind("failed to apply migrations: failed to take the migration lock: ", 0),
          0u)
          << err.text();
      // After a cancelled run the holder still owns the lock; releasing it here lets the next
      // round and later tests take it.
      ASSERT_OK(
          holder->conn->Exec(ctx(), "SELECT pg_advisory_unlock(" + lock_key + ")", {}, nullptr));
    } else {
      EXPECT_EQ(Value("SELECT count(*) > 0 FROM schema_migrations"), "t");
    }
    // Its lock was released in either branch above, so the holder's session carries no lock when
    // it is let go.
    holder->conn.Release();
    (void)(*pool)->Close();
  }
  (void)(*holder_pool)->Close();
}

}  // namespace
}  // namespace migrations
