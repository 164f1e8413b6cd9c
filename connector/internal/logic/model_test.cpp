/*
 * Tests the registration model against a temporary PostgreSQL database. The fixture builds a model
 * over the test pool and keeps its Registrations. The tests drive creation, status and OIDC
 * writes, the two-step deletion and the trust fingerprint, and check both the returned values and
 * the table, which they read and write with raw SQL. Only one registration may be pending at a
 * time, so the tests settle each registration before creating the next.
 */
#include "connector/internal/logic/model.h"

#include <gtest/gtest.h>

#include <thread>

#include "connector/internal/database/errors.h"
#include "connector/internal/database/sentinels.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/pg/temp_database.h"
#include "testing/reveal.h"

namespace logic {
namespace {

using uuidx::UUID;

class ModelTest : public tmtest::PgTest {
 protected:
  // Returns early when the base fixture skipped or failed fatally, so the model is built only over
  // a database that was set up.
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto opts = db().Options();
    // The database's two secret keys go to the model; the tests later see the stored secrets in
    // plain form through Revealed.
    model_ = NewModel(pool(), database::TxOptions{2, false},
                      {opts.client_secret_key, opts.oidc_client_secret_key});
    regs_ = model_->Registrations();
  }
  // The admin panel URL set here is accepted but not stored, as the first test checks. A failed
  // Create records a non-fatal failure and returns a default Registration, so the test goes on
  // with a nil uuid.
  Registration Create(const std::string& name) {
    RegistrationParams p;
    p.datacenter_url = "https://" + name;
    p.registration_name = name;
    p.admin_panel_url = "https://admin";
    auto r = regs_->Create(ctx(), p);
    EXPECT_OK(r);
    return r.ok() ? *r : Registration{};
  }
  // Moves the row to registered, so the next Create is not refused with kRegistrationInCodeFlow.
  // ASSERT_FALSE on an error passes when there is no error.
  void Settle(const Registration& r) {
    ASSERT_FALSE(regs_->UpdateStatus(ctx(), r.uuid, RegistrationStatus::kRegistered));
  }
  // Gives the count as text, so tests compare it with strings such as "1".
  std::string Count() { return db().QueryValue("SELECT count(*) FROM registrations").value(); }

  std::shared_ptr<Model> model_;
  std::shared_ptr<Registrations> regs_;
};

TEST_F(ModelTest, FirstIsPrimaryThenSecondariesAndOnlyOnePending) {
  Registration first = Create("one");
  EXPECT_EQ(first.type, RegistrationType::kPrimary);
  EXPECT_EQ(first.status, RegistrationStatus::kPending);
  EXPECT_EQ(first.health, HealthStatus::kHealthy);
  // Create returns what it wrote, not the stored row, so the id stays 0; Get returns the real id,
  // which NotFoundMappingAndConversion checks is above 0.
  EXPECT_EQ(first.id, 0);  // nothing is read back
  auto stored = regs_->Get(ctx(), first.uuid);
  ASSERT_OK(stored);
  EXPECT_FALSE(stored->admin_panel_url.has_value());
  EXPECT_FALSE(stored->self_service_panel_url.has_value());
  EXPECT_EQ(stored->health, HealthStatus::kHealthy);

  // While the first is pending, no other registration can be created.
  RegistrationParams p;
  p.datacenter_url = "https://two";
  p.registration_name = "two";
  auto refused = regs_->Create(ctx(), p);
  // The refusal comes before any insert, so the table still holds one row.
  ASSERT_THAT(refused, tmtest::ErrorIs(kRegistrationInCodeFlow));
  EXPECT_EQ(refused.error().text(), "another registration is pending or being configured");
  EXPECT_EQ(Count(), "1");

  Settle(first);
  // One registration per datacenter, whatever its status.
  p.datacenter_url = "https://one";
  auto again = regs_->Create(ctx(), p);
  ASSERT_THAT(again, tmtest::ErrorIs(kDatacenterRegistered));
  EXPECT_EQ(again.error().text(), "this datacenter is registered already");
  // Once the primary is settled, later registrations are secondaries.
  Registration second = Create("two");
  EXPECT_EQ(second.type, RegistrationType::kSecondary);
  Settle(second);
  // "three" is left pending, so the table holds three rows for the corrupted state built below.
  EXPECT_EQ(Create("three").type, RegistrationType::kSecondary);

  // Two primaries in the table is a state the model refuses to build on.
  ASSERT_FALSE(
      db().Exec("UPDATE registrations SET registration_type = 'primary', status = "
                "'registered'"));
  // The fields are datacenter URL, name, then the two optional panel URLs.
  auto broken = regs_->Create(ctx(), RegistrationParams{"https://four", "four", {}, {}});
  ASSERT_THAT(broken, tmtest::ErrorTextIs(
                          "unexpected state, more than one registration found, please remove all "
                          "registrations"));
  // The refusal left the three rows as they were and added none.
  EXPECT_EQ(Count(), "3");
}

// Four creations race on an empty table. Each uses its own datacenter URL, so the
// one-per-datacenter rule cannot be what refuses the losers.
TEST_F(ModelTest, ConcurrentFirstCreationsLeaveOnePrimary) {
  std::vector<std::thread> threads;
  // Each slot starts as an error, so a thread that never wrote its result cannot count as a
  // success.
  std::vector<core::Result<Registration>> results(4, core::Error(core::New("not run")));
  for (size_t i = 0; i < results.size(); ++i) {
    // `i` is captured by value, and each thread writes only its own slot, so the threads share no
    // result.
    threads.emplace_back([&, i] {
      results[i] = regs_->Create(
          ctx(),
          RegistrationParams{"https://c" + std::to_string(i), "c" + std::to_string(i), {}, {}});
    });
  }
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : results) ok += r.ok();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Count(), "1");
}

// The first step of a deletion locks the row and its tenants' rows before the check sees them,
// and marks the row unregistered when the check asks for a withdrawal. A tenant row or a
// secondary registration written while the check runs waits for it and is then refused, as is
// one written later while the withdrawal runs with nothing held; the last step removes the row.
TEST_F(ModelTest, ABegunDeletionRefusesNewTenantsAndSecondaries) {
  Registration reg = Create("t");
  Settle(reg);
  auto stored = regs_->Get(ctx(), reg.uuid);
  ASSERT_OK(stored);
  // Inserts a provisioned customer tenant tied to the stored row's id; Create's returned id would
  // be 0. Only the error is returned.
  auto add_tenant = [&](const core::Context& c, database::Executor& ex) {
    database::Tenant t;
    t.uuid = UUID::NewV4();
    t.name = "tenant";
    t.registration_id = stored->id;
    t.kind = database::TenantKind::kCustomer;
    t.status = database::TenantStatus::kProvisioned;
    return Database().Tenants().Create(c, ex, t).error();
  };
  // Polls pg_stat_activity for up to 10 seconds until exactly one backend of this database waits
  // on a lock with a query matching the LIKE pattern. This is how the test knows a concurrent
  // writer is blocked behind the deletion before the check returns.
  auto waiting = [&](const std::string& query) {
    return tmtest::Eventually(
        [&] {
          auto n = db().QueryValue(
              "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
              "wait_event_type = 'Lock' AND query LIKE '" +
              query + "'");
          return n.ok() && *n == "1";
        },
        std::chrono::seconds(10));
  };
  // One tenant exists, so the first check below sees exactly one.
  ASSERT_OK(Database().WithTx(ctx(), add_tenant));

  // A check that returns an error makes BeginDeletion hand that same error back and leave the
  // status registered.
  const core::Error kKeep = core::New("tenants left");
  size_t seen = 0;
  EXPECT_EQ(regs_->BeginDeletion(ctx(), reg.uuid,
                                 [&](const Registration& locked,
                                     const std::vector<database::Tenant>& tenants)
                                     -> core::Result<Registrations::DeletionStep> {
                                   EXPECT_EQ(locked.uuid, reg.uuid);
                                   EXPECT_EQ(locked.status, RegistrationStatus::kRegistered);
                                   seen = tenants.size();
                                   return kKeep;
                                 })
                .error(),
            kKeep);
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(regs_->Get(ctx(), reg.uuid)->status, RegistrationStatus::kRegistered);
  // Clears the tenants, so the next check sees none and can ask for a withdrawal.
  ASSERT_OK(db().Exec("DELETE FROM tenants"));

  // Written while the check runs: both wait for the row's lock, then find it unregistered.
  core::Error late_tenant;
  core::Result<Registration> late_secondary = core::New("not run");
  std::thread tenant_writer, creator;
  // Inside the check, the tenant insert and then the secondary Create are started, and each is
  // confirmed blocked on a lock before kWithdraw is returned. Both can finish only after the first
  // step commits the unregistered status.
  auto begun = regs_->BeginDeletion(
      ctx(), reg.uuid,
      [&](const auto& locked, const auto& t) -> core::Result<Registrations::DeletionStep> {
        seen = t.size();
        EXPECT_EQ(locked.status, RegistrationStatus::kRegistered);
        tenant_writer = std::thread([&] { late_tenant = Database().WithTx(ctx(), add_tenant); });
        EXPECT_TRUE(waiting("%INSERT INTO tenants%"));
        creator = std::thread([&] {
          late_secondary = regs_->Create(ctx(), RegistrationParams{"https://s", "s", {}, {}});
        });
        EXPECT_TRUE(waiting("%FROM registrations%FOR UPDATE%"));
        return Registrations::DeletionStep::kWithdraw;
      });
  // The joins come after BeginDeletion returns, since both threads stay blocked until its locks
  // are released.
  tenant_writer.join();
  creator.join();
  ASSERT_OK(begun);
  EXPECT_EQ(*begun, Registrations::DeletionStep::kWithdraw);
  EXPECT_EQ(seen, 0u);
  // 23503 is PostgreSQL's foreign-key-violation code, so the blocked tenant insert fails once it
  // resumes.
  EXPECT_TRUE(database::HasSQLState(late_tenant, "23503")) << late_tenant.text();
  // With the only registration, the primary, now unregistered, the blocked Create is refused as a
  // secondary of a registration being deleted.
  EXPECT_THAT(late_secondary, tmtest::ErrorIs(kPrimaryBeingDeleted));
  EXPECT_EQ(regs_->Get(ctx(), reg.uuid)->status, RegistrationStatus::kUnregistered);

  // Meanwhile (the withdrawal at the cloud) nothing is held, and nothing new is admitted.
  core::Error meanwhile = Database().WithTx(ctx(), add_tenant);
  EXPECT_TRUE(database::HasSQLState(meanwhile, "23503")) << meanwhile.text();
  EXPECT_THAT(regs_->Create(ctx(), RegistrationParams{"https://s", "s", {}, {}}),
              tmtest::ErrorIs(kPrimaryBeingDeleted));
  // An unregistered row keeps its status against a write that expects another.
  EXPECT_THAT(regs_->UpdateStatusFrom(
                  ctx(), reg.uuid, RegistrationStatus::kRegistered,
                  {RegistrationStatus::kRegistered, RegistrationStatus::kRegisteredNoSSO}),
              tmtest::ErrorTextIs("failed to update registration: registration " +
                                  reg.uuid.String() + " is being deleted (status unregistered)"));
  EXPECT_EQ(regs_->Get(ctx(), reg.uuid)->status, RegistrationStatus::kUnregistered);
  // Nor are its OIDC columns written.
  EXPECT_THAT(regs_->UpdateOIDCClientCredentials(ctx(), reg.uuid, "o", core::Secret("s")),
              tmtest::ErrorIs(kRegistrationBeingDeleted));
  EXPECT_THAT(regs_->UpdateOIDCClient(ctx(), reg.uuid, "i", "d", "u", "o", core::Secret("s")),
              tmtest::ErrorIs(kRegistrationBeingDeleted));
  // The OIDC columns were never set, so they stay absent after both refused writes.
  EXPECT_EQ(regs_->Get(ctx(), reg.uuid)->oidc_client_id, std::nullopt);
  EXPECT_EQ(regs_->Get(ctx(), reg.uuid)->idp_id, std::nullopt);

  // The tenants were deleted earlier, so the collection returned here is empty.
  auto removed = regs_->FinishDeletion(ctx(), reg.uuid);
  ASSERT_OK(removed);
  EXPECT_TRUE(removed->empty());
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(db().QueryValue("SELECT count(*) FROM tenants").value(), "0");
  // Once the row is gone, both deletion steps answer with the model's own not-found.
  EXPECT_THAT(regs_->FinishDeletion(ctx(), reg.uuid), tmtest::ErrorIs(kRegistrationNotFound));
  EXPECT_THAT(regs_->BeginDeletion(ctx(), reg.uuid,
                                   [](const auto&, const auto&)
                                       -> core::Result<Registrations::DeletionStep> {
                                     return Registrations::DeletionStep::kRemove;
                                   }),
              tmtest::ErrorIs(kRegistrationNotFound));
}

TEST_F(ModelTest, DeleteRules) {
  Registration primary = Create("p");
  Settle(primary);
  Registration secondary = Create("s");
  Settle(secondary);

  // A primary that still has a secondary cannot be deleted directly.
  EXPECT_EQ(regs_->Delete(ctx(), primary.uuid).text(),
            "can't delete registration since it primary and have secondary registrations");
  // A deletion's first step refuses it before its check runs: nothing is done outside for it.
  bool checked = false;
  // Here the refusal comes before the check is called, so nothing outside is done for a deletion
  // that cannot go ahead.
  EXPECT_THAT(regs_->BeginDeletion(
                  ctx(), primary.uuid,
                  [&](const auto&, const auto&) -> core::Result<Registrations::DeletionStep> {
                    checked = true;
                    return Registrations::DeletionStep::kWithdraw;
                  }),
              tmtest::ErrorTextIs("can't delete registration since it primary and have secondary "
                                  "registrations"));
  EXPECT_FALSE(checked);
  // The last step removes only a row whose deletion began.
  EXPECT_THAT(regs_->FinishDeletion(ctx(), secondary.uuid),
              tmtest::ErrorTextIs("registration " + secondary.uuid.String() +
                                  " has status registered, not unregistered"));
  // A status write that expects the row's status makes it.
  ASSERT_FALSE(regs_->UpdateStatus(ctx(), secondary.uuid, RegistrationStatus::kRegisteredNoSSO));
  // The row is registered_no_sso, which is in the allowed set, so the write to registered
  // succeeds.
  EXPECT_OK(regs_->UpdateStatusFrom(ctx(), secondary.uuid, RegistrationStatus::kRegistered,
                                    {RegistrationStatus::kRegisteredNoSSO}));
  EXPECT_EQ(regs_->Get(ctx(), secondary.uuid)->status, RegistrationStatus::kRegistered);
  // An unknown uuid gives the model's kRegistrationNotFound here, not the store's.
  EXPECT_EQ(regs_->UpdateStatusFrom(ctx(), UUID::NewV4(), RegistrationStatus::kRegistered,
                                    {RegistrationStatus::kRegistered}),
            kRegistrationNotFound);
  // With the secondary gone, the primary can be deleted; deleting it again finds nothing.
  EXPECT_FALSE(regs_->Delete(ctx(), secondary.uuid));
  EXPECT_FALSE(regs_->Delete(ctx(), primary.uuid));
  EXPECT_EQ(regs_->Delete(ctx(), primary.uuid), kRegistrationNotFound);
  EXPECT_EQ(Count(), "0");
}

// The OIDC client alone: the identity-provider ids and the panel URL keep what they held
// (absent ones stay absent), so a row between two steps of the single sign-on setup never
// names providers it does not have.
TEST_F(ModelTest, UpdateOIDCClientCredentialsWritesTheClientAlone) {
  // On a fresh pending row only the client id and secret are set; the identity-provider ids and
  // the self-service URL stay absent.
  Registration fresh = Create("fresh");
  ASSERT_OK(regs_->UpdateOIDCClientCredentials(ctx(), fresh.uuid, "oid-1", core::Secret("os-1")));
  auto got = regs_->Get(ctx(), fresh.uuid);
  ASSERT_OK(got);
  EXPECT_EQ(got->oidc_client_id, "oid-1");
  EXPECT_EQ(tmtest::Revealed(got->oidc_client_secret), "os-1");
  EXPECT_FALSE(got->idp_id.has_value());
  EXPECT_FALSE(got->dc_idp_id.has_value());
  EXPECT_FALSE(got->self_service_panel_url.has_value());

  // Settling "fresh" lets "set" be created next.
  Settle(fresh);
  Registration set = Create("set");
  ASSERT_OK(regs_->UpdateOIDCClient(ctx(), set.uuid, "idp", "dcidp", "https://ssp", "oid",
                                    core::Secret("os")));
  // Only the client pair changes; the values written by UpdateOIDCClient remain.
  ASSERT_OK(regs_->UpdateOIDCClientCredentials(ctx(), set.uuid, "oid-2", core::Secret("os-2")));
  got = regs_->Get(ctx(), set.uuid);
  ASSERT_OK(got);
  EXPECT_EQ(got->oidc_client_id, "oid-2");
  EXPECT_EQ(tmtest::Revealed(got->oidc_client_secret), "os-2");
  EXPECT_EQ(got->idp_id, "idp");
  EXPECT_EQ(got->dc_idp_id, "dcidp");
  EXPECT_EQ(got->self_service_panel_url, "https://ssp");

  // An unknown uuid gives the store's own not-found error, not logic::kRegistrationNotFound.
  EXPECT_EQ(regs_->UpdateOIDCClientCredentials(ctx(), UUID::NewV4(), "o", core::Secret("s")),
            database::kRegistrationNotFound);
}

// The trust fingerprint read from the table is the one worked out from the registered rows
// (byte order, whatever the database's collation), and it moves with their datacenters and
// client ids alone.
TEST_F(ModelTest, TheTrustFingerprintIsTheRegisteredRowsIssuersAndClients) {
  // Reads the fingerprint the table computes. On a failed read it returns "unread", so the
  // comparisons fail visibly.
  auto stored = [&] {
    auto got = regs_->TrustFingerprint(ctx());
    EXPECT_OK(got);
    return got.ok() ? *got : std::string("unread");
  };
  // Computes the fingerprint in C++ from the registered rows, to compare with what the table
  // gives.
  auto worked_out = [&] {
    auto registered = regs_->ListByStatus(ctx(), {RegistrationStatus::kRegistered});
    EXPECT_OK(registered);
    return registered.ok() ? TrustFingerprintOf(*registered) : std::string("unread");
  };
  // An empty table gives the empty text.
  EXPECT_EQ(stored(), "");
  // "Zed" is created first with an upper-case name: in byte order 'Z' (0x5A) sorts before 'a'
  // (0x61), so its URL comes first whatever order a linguistic collation would give.
  Registration upper = Create("Zed");
  Settle(upper);
  Registration lower = Create("alpha");
  ASSERT_OK(regs_->UpdateOIDCClientCredentials(ctx(), lower.uuid, "oidc-a", core::Secret("s")));
  Settle(lower);
  Create("pending");  // not registered: trusts nothing
  // Zed has no OIDC client, so its client line is empty; the pending row does not appear.
  EXPECT_EQ(stored(), "https://Zed\n\nhttps://alpha\noidc-a\n");
  EXPECT_EQ(stored(), worked_out());

  const std::string before = stored();
  // A health change leaves the fingerprint unchanged.
  ASSERT_OK(regs_->UpdateHealth(ctx(), upper.uuid, HealthStatus::kUnhealthy));
  EXPECT_EQ(stored(), before);
  ASSERT_OK(regs_->UpdateOIDCClientCredentials(ctx(), upper.uuid, "oidc-z", core::Secret("s")));
  // Setting Zed's client id fills its empty line, and the fingerprint changes with it.
  EXPECT_EQ(stored(), "https://Zed\noidc-z\nhttps://alpha\noidc-a\n");
  EXPECT_EQ(stored(), worked_out());
}

TEST_F(ModelTest, NotFoundMappingAndConversion) {
  UUID unknown = UUID::NewV4();
  // Get and UpdateStatus map the store's not-found to the model's kRegistrationNotFound.
  EXPECT_EQ(regs_->Get(ctx(), unknown).error(), kRegistrationNotFound);
  EXPECT_EQ(regs_->UpdateStatus(ctx(), unknown, RegistrationStatus::kFailed),
            kRegistrationNotFound);
  // These hand the store's own not-found through.
  EXPECT_EQ(regs_->UpdateOIDCClient(ctx(), unknown, "i", "d", "u", "c", core::Secret("s")),
            database::kRegistrationNotFound);
  EXPECT_EQ(regs_->UpdateHealth(ctx(), unknown, HealthStatus::kUnhealthy),
            database::kRegistrationNotFound);
  EXPECT_EQ(regs_->UpdateSelfServicePanelURL(ctx(), unknown, "x"), database::kRegistrationNotFound);
  // rfind with position 0 checks that the text begins with the prefix; a status the store rejects
  // is wrapped with it.
  EXPECT_EQ(regs_->UpdateStatus(ctx(), unknown, RegistrationStatus("bogus"))
                .text()
                .rfind("failed to update registration: ", 0),
            0u);

  Registration r = Create("r");
  UUID rmx = UUID::NewV4();
  ASSERT_FALSE(regs_->UpdateRMXRegistration(ctx(), r.uuid, rmx, "cid", core::Secret("csecret")));
  // A nil partner UUID and an empty name test how absent values convert.
  ASSERT_FALSE(regs_->UpdatePartnerInfo(ctx(), r.uuid, UUID(), ""));
  ASSERT_FALSE(regs_->UpdateOIDCClient(ctx(), r.uuid, "idp", "dcidp", "https://ssp", "oid",
                                       core::Secret("os")));
  ASSERT_FALSE(regs_->UpdateStatus(ctx(), r.uuid, RegistrationStatus::kRegistered));
  auto got = regs_->Get(ctx(), r.uuid);
  ASSERT_OK(got);
  EXPECT_EQ(got->rmx_registration_uuid, rmx);
  EXPECT_EQ(tmtest::Revealed(got->client_secret), "csecret");
  EXPECT_EQ(tmtest::Revealed(got->oidc_client_secret), "os");
  EXPECT_FALSE(got->partner_id.has_value());  // the nil UUID reads as absent
  EXPECT_EQ(got->partner_name, "");           // the empty text stays present
  EXPECT_GT(got->id, 0);

  UUID partner = UUID::NewV4();
  ASSERT_FALSE(regs_->UpdatePartnerInfo(ctx(), r.uuid, partner, "acme"));
  // A set partner comes back as its canonical UUID text.
  EXPECT_EQ(regs_->Get(ctx(), r.uuid)->partner_id, partner.String());

  // r is the only row and is registered, so it alone is listed.
  auto listed = regs_->ListByStatus(
      ctx(), {RegistrationStatus::kRegistered, RegistrationStatus::kRegisteredNoSSO});
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().uuid, r.uuid);
  // An empty status set matches no rows.
  EXPECT_TRUE(regs_->ListByStatus(ctx(), {})->empty());
  EXPECT_EQ(regs_->List(ctx())->size(), 1u);

  database::ZarnVeltConfiguration cfg;
  cfg.domain_id = "dom";
  cfg.va_network_ids.values = {"n"};
  // The partner is absent, so InfraInfo carries an empty partner_id; the other fields are copied
  // from the row and the configuration.
  InfraInfo info = MakeInfraInfo(*got, cfg);
  EXPECT_EQ(info.rmx_infra_id, rmx.String());
  EXPECT_EQ(info.client_secret.Reveal(), "csecret");
  EXPECT_EQ(info.partner_id, "");
  EXPECT_EQ(info.domain_id, "dom");
  EXPECT_EQ(info.va_network_ids, std::vector<std::string>{"n"});
}

}  // namespace
}  // namespace logic
