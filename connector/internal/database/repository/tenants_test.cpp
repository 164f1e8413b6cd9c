#include "connector/internal/database/repository/tenants.h"

#include <gtest/gtest.h>

#include <chrono>
#include <type_traits>

#include "connector/internal/database/errors.h"
#include "connector/internal/database/sentinels.h"
#include "testing/error_matchers.h"
#include "testing/pg/temp_database.h"

namespace repository {
namespace {

using database::Tenant;
using database::TenantCondition;
using database::TenantKind;
using database::TenantStatus;
using uuidx::UUID;
using namespace std::chrono_literals;

class TenantsTest : public tmtest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(db().Exec(
        "INSERT INTO registrations (uuid, registered_name, datacenter_url, registration_type, "
        "status) VALUES ('11111111-1111-1111-1111-111111111111', 'r', 'https://r', 'primary', "
        "'registered'), ('22222222-2222-2222-2222-222222222222', 'r2', 'https://r2', "
        "'secondary', 'registered')"));
    reg_id_ = std::stoll(db().QueryValue("SELECT min(id) FROM registrations").value());
  }
  database::Tenants& Repo() { return Database().Tenants(); }
  database::Executor& Ex() { return *pool(); }

  Tenant NewTenant(const std::string& name, TenantStatus status) {
    Tenant t;
    t.uuid = UUID::NewV4();
    t.name = name;
    t.registration_id = reg_id_;
    t.kind = TenantKind::kCustomer;
    t.status = status;
    return t;
  }
  // Stores a row directly, with a lease relative to the server's clock ("" for NULL).
  void Store(const UUID& id, const std::string& status, const std::string& lease) {
    std::string expires = lease.empty() ? "NULL" : "now() + interval '" + lease + "'";
    ASSERT_FALSE(db().Exec(
        "INSERT INTO tenants (uuid, name, registration_id, kind, status, status_expires_at, "
        "kpx_project_id, kpx_project_name, group_id, group_name) VALUES ('" +
        id.String() + "', 'stored', " + std::to_string(reg_id_) + ", 'partner', '" + status +
        "', " + expires + ", 'old-project', 'old-project-name', 'g', 'gn')"));
  }

  // What is left of the row's lease on the database's clock, to the minute ("" for none).
  std::string LeaseLeft(const UUID& id) {
    return db()
        .QueryValue(
            "SELECT to_char(date_trunc('minute', status_expires_at - now() + "
            "interval '30 seconds'), 'HH24:MI:SS') FROM tenants WHERE uuid = '" +
            id.String() + "'")
        .value();
  }

  int64_t reg_id_ = 0;
};

// The status lease: which stored rows a create may take over and a guarded update may change.
TEST_F(TenantsTest, StatusLeaseMatrix) {
  struct Case {
    std::string status;  // "" for no stored row
    std::string lease;   // "" NULL, "1 hour" in the future, "-1 second" run out
    // Create asking for provisioning: "written", "stored" (returned unchanged, success) or
    // "conflict".
    std::string create;
    bool update_plain;    // Update without conditions changes the row
    bool update_guarded;  // Update with the stored status in its condition changes the row
  };
  const Case cases[] = {
      {"error", "1 hour", "written", true, true},
      {"provisioned", "", "written", false, true},
      {"provisioned", "1 hour", "written", false, true},
      {"provisioned", "-1 second", "written", true, true},
      {"provisioning", "", "stored", false, true},
      {"provisioning", "1 hour", "stored", false, true},
      {"provisioning", "-1 second", "written", true, true},
      {"deprovisioning", "", "conflict", false, true},
      {"deprovisioning", "1 hour", "conflict", false, true},
      {"deprovisioning", "-1 second", "conflict", true, true},
      {"soft_deleted", "1 hour", "conflict", false, true},
      {"soft_deleted", "-1 second", "conflict", true, true},
      {"disabled", "1 hour", "conflict", false, true},
      {"disabled", "-1 second", "conflict", true, true},
      {"", "", "written", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " lease " + (c.lease.empty() ? "NULL" : c.lease));
    // Create.
    {
      Tenant t = NewTenant("taken", TenantStatus::kProvisioning);
      t.status_lease_term = 1h;
      if (!c.status.empty()) Store(t.uuid, c.status, c.lease);
      auto r = Repo().Create(ctx(), Ex(), t);
      std::string got;
      if (!r.ok()) {
        EXPECT_EQ(r.error().text(),
                  "failed to create tenant with uuid " + t.uuid.String() + ": tenant conflict");
        EXPECT_TRUE(core::Is(r.error(), database::kTenantConflict));
        got = "conflict";
      } else {
        got = r->name == "taken" ? "written" : "stored";
      }
      EXPECT_EQ(got, c.create);
      std::string stored_name =
          db().QueryValue("SELECT name FROM tenants WHERE uuid = '" + t.uuid.String() + "'")
              .value();
      EXPECT_EQ(stored_name, got == "written" ? "taken" : "stored");
    }
    // Update, without and with a condition naming the stored status.
    for (bool guarded : {false, true}) {
      Tenant f;
      f.name = "updated";
      UUID id = UUID::NewV4();
      if (!c.status.empty()) Store(id, c.status, c.lease);
      std::vector<TenantCondition> conds;
      if (guarded) conds.push_back({{TenantStatus(c.status.empty() ? "error" : c.status)}});
      auto r = Repo().Update(ctx(), Ex(), id, f, conds);
      bool want = guarded ? c.update_guarded : c.update_plain;
      if (want) {
        ASSERT_OK(r);
        EXPECT_EQ(r->name, "updated");
      } else {
        EXPECT_EQ(r.error(), database::kTenantConflict) << r.error().text();
      }
    }
  }
}

TEST_F(TenantsTest, CreateTakesOverOnlyItsColumnsAndKeepsTheRest) {
  Tenant t = NewTenant("new-name", TenantStatus::kProvisioning);
  Store(t.uuid, "error", "");
  ASSERT_FALSE(
      db().Exec("UPDATE tenants SET kpx_va_user_id = 'va-user', access_grant_uuids = "
                "'[\"p\"]' WHERE uuid = '" +
                t.uuid.String() + "'"));
  auto r = Repo().Create(ctx(), Ex(), t);
  ASSERT_OK(r);
  EXPECT_EQ(r->name, "new-name");
  EXPECT_EQ(r->kind, TenantKind::kCustomer);
  EXPECT_EQ(r->status, TenantStatus::kProvisioning);
  EXPECT_FALSE(r->kpx_project_id.has_value());  // replaced by the new record's (absent) value
  EXPECT_EQ(r->kpx_project_name, "old-project-name");
  EXPECT_EQ(r->kpx_va_user_id, "va-user");
  EXPECT_EQ(r->group_id, "g");
  EXPECT_EQ(r->access_grant_uuids.values, std::vector<std::string>{"p"});
  EXPECT_FALSE(r->status_expires_at.has_value());

  // A new row gets the database's timestamps, a lease on the database's clock and an empty
  // access-grant list.
  Tenant fresh = NewTenant("fresh", TenantStatus::kProvisioning);
  fresh.kpx_project_id = "p-1";
  fresh.status_lease_term = 1h + 500us;
  auto created = Repo().Create(ctx(), Ex(), fresh);
  ASSERT_OK(created);
  EXPECT_GT(created->created_at.time_since_epoch().count(), 0);
  EXPECT_EQ(created->created_at, created->updated_at);
  EXPECT_TRUE(created->access_grant_uuids.values.empty());
  EXPECT_EQ(created->kpx_project_id, "p-1");
  ASSERT_TRUE(created->status_expires_at.has_value());
  EXPECT_EQ(*created->status_expires_at - created->updated_at, 1h + 500us);
  EXPECT_EQ(Repo().Get(ctx(), Ex(), fresh.uuid)->name, "fresh");

  // Asking for an empty status inserts a provisioning row and then reports the mismatch.
  Tenant empty = NewTenant("empty", TenantStatus());
  EXPECT_TRUE(core::Is(Repo().Create(ctx(), Ex(), empty).error(), database::kTenantConflict));
  EXPECT_EQ(Repo().Get(ctx(), Ex(), empty.uuid)->status, TenantStatus::kProvisioning);

  // A disabled row asked as disabled is returned without error.
  Tenant disabled = NewTenant("again", TenantStatus::kDisabled);
  Store(disabled.uuid, "disabled", "");
  auto same = Repo().Create(ctx(), Ex(), disabled);
  ASSERT_OK(same);
  EXPECT_EQ(same->name, "stored");

  // A registration that is gone (or being deleted) refuses the tenant in those words; the
  // server's error stays the cause.
  Tenant orphan = NewTenant("orphan", TenantStatus::kProvisioning);
  orphan.registration_id = 999999;
  auto fk = Repo().Create(ctx(), Ex(), orphan);
  ASSERT_THAT(fk, tmtest::ErrorTextIs("failed to create tenant with uuid " + orphan.uuid.String() +
                                      ": its registration is being deleted (status "
                                      "unregistered) or gone"));
  EXPECT_TRUE(database::HasSQLState(fk.error(), "23503"));
}

TEST_F(TenantsTest, UpdateWritesOnlySetFieldsAndManagesTheLease) {
  Tenant t = NewTenant("t", TenantStatus::kProvisioning);
  t.status_lease_term = 1h;
  t.kpx_project_id = "p";
  ASSERT_OK(Repo().Create(ctx(), Ex(), t));

  // Without a status the lease stays.
  Tenant users;
  users.kpx_va_user_id = "u";
  users.kpx_va_user_name = "user";
  auto r = Repo().Update(ctx(), Ex(), t.uuid, users, {{{TenantStatus::kProvisioning}}});
  ASSERT_OK(r);
  EXPECT_TRUE(r->status_expires_at.has_value());
  EXPECT_EQ(r->status, TenantStatus::kProvisioning);
  EXPECT_EQ(r->kpx_va_user_id, "u");
  EXPECT_GT(r->updated_at, r->created_at);

  // A new status without a lease ends the lease; empty fields clear nothing.
  Tenant done;
  done.status = TenantStatus::kProvisioned;
  r = Repo().Update(ctx(), Ex(), t.uuid, done,
                    {{{TenantStatus::kDeprovisioning}}, {{TenantStatus::kProvisioning}}});
  ASSERT_OK(r);
  EXPECT_EQ(r->status, TenantStatus::kProvisioned);
  EXPECT_FALSE(r->status_expires_at.has_value());
  EXPECT_EQ(r->kpx_project_id, "p");
  EXPECT_EQ(r->kpx_va_user_name, "user");
  EXPECT_EQ(r->name, "t");

  Tenant bogus;
  bogus.kind = TenantKind("bogus");
  auto bad = Repo().Update(ctx(), Ex(), t.uuid, bogus, {{{TenantStatus::kProvisioned}}});
  ASSERT_THAT(bad, tmtest::ErrorTextIs(
                       ::testing::StartsWith("failed to update tenant status by uuid " +
                                             t.uuid.String() + ": ERROR: invalid input value")));

  // A new status with a term starts a lease of that term on the database's clock.
  Tenant claim;
  claim.status = TenantStatus::kDeprovisioning;
  claim.status_lease_term = 90s;
  r = Repo().Update(ctx(), Ex(), t.uuid, claim, {{{TenantStatus::kProvisioned}}});
  ASSERT_OK(r);
  ASSERT_TRUE(r->status_expires_at.has_value());
  EXPECT_EQ(*r->status_expires_at - r->updated_at, 90s);
}

// A claim names its owner: the owner takes its own claim on a provisioning row over at once,
// while another owner's live claim stays; only the owner writes to, renews or ends a claimed
// row, whatever its lease.
TEST_F(TenantsTest, ClaimsNameTheirOwner) {
  const auto claim = [&](const UUID& id, const std::string& owner) {
    Tenant t = NewTenant("taken", TenantStatus::kProvisioning);
    t.uuid = id;
    t.status_lease_term = 1min;
    t.status_owner = owner;
    return Repo().Create(ctx(), Ex(), t);
  };
  const UUID id = UUID::NewV4();
  ASSERT_OK(claim(id, "process-a"));
  // Another owner finds the live claim as it is...
  auto other = claim(id, "process-b");
  ASSERT_OK(other);
  EXPECT_EQ(other->status_owner, "process-a");
  // ...the owner itself takes it over (a claim of a run of its own that ended).
  auto own = claim(id, "process-a");
  ASSERT_OK(own);
  EXPECT_EQ(own->status_owner, "process-a");
  EXPECT_GT(*own->status_expires_at, *other->status_expires_at);

  const auto later = 1h;
  EXPECT_EQ(Repo().RenewLease(ctx(), Ex(), id, "process-b", later), database::kTenantConflict);
  ASSERT_OK(Repo().RenewLease(ctx(), Ex(), id, "process-a", later));
  EXPECT_EQ(LeaseLeft(id), "01:00:00") << "renewed on the database's clock";

  Tenant found;
  found.kpx_project_id = "p";
  EXPECT_THAT(Repo().UpdateClaimed(ctx(), Ex(), id, "process-b", found),
              tmtest::ErrorIs(database::kTenantConflict));
  auto wrote = Repo().UpdateClaimed(ctx(), Ex(), id, "process-a", found);
  ASSERT_OK(wrote);
  EXPECT_EQ(wrote->kpx_project_id, "p");
  EXPECT_EQ(wrote->status_owner, "process-a");  // no status: the claim stays

  // A new status without an owner ends the claim: nobody's writes reach the row after it.
  Tenant done;
  done.status = TenantStatus::kProvisioned;
  auto ended = Repo().UpdateClaimed(ctx(), Ex(), id, "process-a", done);
  ASSERT_OK(ended);
  EXPECT_FALSE(ended->status_owner.has_value());
  EXPECT_FALSE(ended->status_expires_at.has_value());
  EXPECT_EQ(Repo().RenewLease(ctx(), Ex(), id, "process-a", later), database::kTenantConflict);
  EXPECT_THAT(Repo().UpdateClaimed(ctx(), Ex(), id, "process-a", found),
              tmtest::ErrorIs(database::kTenantConflict));
  EXPECT_EQ(Repo().RenewLease(ctx(), Ex(), UUID::NewV4(), "process-a", later),
            database::kTenantConflict);
}

// A write empties the pairs of what no longer exists, in the same statement as its status,
// and leaves the others; a pair it sets as well is set.
TEST_F(TenantsTest, AWriteEmptiesThePairsOfWhatIsGone) {
  Tenant t = NewTenant("t", TenantStatus::kProvisioning);
  t.status_lease_term = 1h;
  t.status_owner = "process-a";
  t.kpx_project_id = "p";
  t.kpx_project_name = "pn";
  t.kpx_va_user_id = "u";
  t.kpx_va_user_name = "un";
  t.group_id = "g";
  t.group_name = "gn";
  t.reader_group_id = "r";
  t.reader_group_name = "rn";
  t.support_operator_group_id = "s";
  t.support_operator_group_name = "sn";
  ASSERT_OK(Repo().Create(ctx(), Ex(), t));

  Tenant failed;
  failed.status = TenantStatus::kError;
  failed.clear.project = true;
  failed.clear.group = true;
  failed.clear.support_operator_group = true;
  failed.support_operator_group_id = "s2";
  failed.support_operator_group_name = "sn2";
  EXPECT_THAT(Repo().UpdateClaimed(ctx(), Ex(), t.uuid, "process-b", failed),
              tmtest::ErrorIs(database::kTenantConflict));
  auto r = Repo().UpdateClaimed(ctx(), Ex(), t.uuid, "process-a", failed);
  ASSERT_OK(r);
  EXPECT_EQ(r->status, TenantStatus::kError);
  EXPECT_FALSE(r->kpx_project_id.has_value());
  EXPECT_FALSE(r->kpx_project_name.has_value());
  EXPECT_EQ(r->kpx_va_user_id, "u");
  EXPECT_EQ(r->kpx_va_user_name, "un");
  EXPECT_EQ(r->group_id + r->group_name, "");
  EXPECT_EQ(r->reader_group_id + "/" + r->reader_group_name, "r/rn");
  EXPECT_EQ(r->support_operator_group_id + "/" + r->support_operator_group_name, "s2/sn2");

  Tenant gone;
  gone.clear.va_user = true;
  gone.clear.reader_group = true;
  r = Repo().Update(ctx(), Ex(), t.uuid, gone);
  ASSERT_OK(r);
  EXPECT_FALSE(r->kpx_va_user_id.has_value());
  EXPECT_FALSE(r->kpx_va_user_name.has_value());
  EXPECT_EQ(r->reader_group_id + r->reader_group_name, "");
  EXPECT_EQ(r->support_operator_group_id, "s2");
}

TEST_F(TenantsTest, GroupsAndAccessGrants) {
  Tenant t = NewTenant("t", TenantStatus::kProvisioned);
  ASSERT_OK(Repo().Create(ctx(), Ex(), t));
  auto GA = [](std::string g, std::string gn, std::string r = "", std::string rn = "",
               std::string s = "",
               std::string sn = "") { return database::GroupAssignment{g, gn, r, rn, s, sn}; };
  EXPECT_EQ(Repo().UpdateGroupAssignment(ctx(), Ex(), t.uuid, GA("g", "")),
            database::kInvalidGroupAssignment);
  EXPECT_EQ(Repo().UpdateGroupAssignment(ctx(), Ex(), t.uuid, GA("g", "gn", "", "", "", "s")),
            database::kInvalidGroupAssignment);
  EXPECT_FALSE(Repo().UpdateGroupAssignment(ctx(), Ex(), t.uuid, GA("", "")));  // no statement
  ASSERT_FALSE(Repo().UpdateGroupAssignment(ctx(), Ex(), t.uuid, GA("g", "gn")));
  ASSERT_FALSE(Repo().UpdateGroupAssignment(ctx(), Ex(), t.uuid, GA("", "", "r", "rn")));
  auto got = Repo().Get(ctx(), Ex(), t.uuid);
  EXPECT_EQ(got->group_id + got->group_name + got->reader_group_id + got->reader_group_name +
                got->support_operator_group_id,
            "ggnrrn");
  // A uuid without a row succeeds without effect.
  EXPECT_FALSE(Repo().UpdateGroupAssignment(ctx(), Ex(), UUID::NewV4(), GA("g", "gn")));

  ASSERT_FALSE(Repo().UpdateAccessGrantUUIDs(ctx(), Ex(), t.uuid, {"a", "b"}));
  EXPECT_EQ(Repo().Get(ctx(), Ex(), t.uuid)->access_grant_uuids.values,
            (std::vector<std::string>{"a", "b"}));
  ASSERT_FALSE(Repo().UpdateAccessGrantUUIDs(ctx(), Ex(), t.uuid, {}));
  EXPECT_EQ(db().QueryValue("SELECT access_grant_uuids FROM tenants").value(), "");
  EXPECT_TRUE(Repo().Get(ctx(), Ex(), t.uuid)->access_grant_uuids.values.empty());
}

TEST_F(TenantsTest, ListIsLazyNewestFirstAndStoppable) {
  for (const char* name : {"first", "second", "third"}) {
    ASSERT_OK(Repo().Create(ctx(), Ex(), NewTenant(name, TenantStatus::kProvisioned)));
  }
  Tenant other = NewTenant("other registration", TenantStatus::kProvisioned);
  other.registration_id = reg_id_ + 1;
  ASSERT_OK(Repo().Create(ctx(), Ex(), other));

  auto list = [&](const database::TenantVisitor& visit) {
    Repo().ListByRegistrationID(ctx(), Ex(), reg_id_, visit);
  };
  auto names = [&] {
    std::vector<std::string> out;
    list([&](const Tenant& t, const core::Error& err) {
      EXPECT_FALSE(err) << err.text();
      out.push_back(t.name);
      return true;
    });
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"third", "second", "first"}));
  // Each listing runs the statement anew.
  ASSERT_OK(Repo().Create(ctx(), Ex(), NewTenant("fourth", TenantStatus::kProvisioned)));
  EXPECT_EQ(names().front(), "fourth");

  int seen = 0;
  list([&](const Tenant&, const core::Error&) {
    ++seen;
    return false;
  });
  EXPECT_EQ(seen, 1);

  ASSERT_FALSE(db().Exec("UPDATE tenants SET access_grant_uuids = 'broken'"));
  std::vector<std::string> errors;
  list([&](const Tenant& t, const core::Error& err) {
    EXPECT_TRUE(t.name.empty());
    errors.push_back(err.text().substr(0, 25));
    return true;
  });
  EXPECT_EQ(errors, std::vector<std::string>{"failed to scan tenant row"});

  // Deleting a parent removes its children once.
  Tenant parent = NewTenant("parent", TenantStatus::kProvisioned);
  ASSERT_OK(Repo().Create(ctx(), Ex(), parent));
  Tenant child = NewTenant("child", TenantStatus::kProvisioned);
  child.parent_uuid = parent.uuid;
  ASSERT_OK(Repo().Create(ctx(), Ex(), child));
  EXPECT_FALSE(Repo().Delete(ctx(), Ex(), parent.uuid));
  EXPECT_EQ(Repo().Get(ctx(), Ex(), child.uuid).error(), database::kTenantNotFound);
  EXPECT_EQ(Repo().Delete(ctx(), Ex(), parent.uuid), database::kTenantNotFound);
}

// A listing hands out its rows inside the call: run in a transaction, it sees the
// transaction's own writes, and nothing of it is left to reach the transaction once that has
// ended (a listing kept past its executor was a use-after-free).
TEST_F(TenantsTest, ListingRunsInsideTheCallAndItsTransaction) {
  static_assert(
      std::is_void_v<std::invoke_result_t<
          decltype(&database::Tenants::ListByRegistrationID), database::Tenants&,
          const core::Context&, database::Executor&, int64_t, const database::TenantVisitor&>>,
      "a listing returns nothing that could outlive its executor");
  bool in_call = false;
  std::vector<std::string> seen;
  core::Error rollback = core::New("roll back");
  core::Error err =
      Database().WithTx(ctx(), [&](const core::Context& c, database::Executor& tx) -> core::Error {
        auto created = Repo().Create(c, tx, NewTenant("uncommitted", TenantStatus::kProvisioned));
        if (!created.ok()) return created.error();
        in_call = true;
        Repo().ListByRegistrationID(c, tx, reg_id_, [&](const Tenant& t, const core::Error& e) {
          EXPECT_TRUE(in_call) << "a row was handed out after the listing returned";
          EXPECT_FALSE(e) << e.text();
          seen.push_back(t.name);
          return true;
        });
        in_call = false;
        return rollback;
      });
  EXPECT_EQ(err, rollback);
  EXPECT_EQ(seen, std::vector<std::string>{"uncommitted"});

  // After the rollback the same listing on the pool finds nothing.
  int rows = 0;
  Repo().ListByRegistrationID(ctx(), Ex(), reg_id_, [&](const Tenant&, const core::Error& e) {
    EXPECT_FALSE(e) << e.text();
    ++rows;
    return true;
  });
  EXPECT_EQ(rows, 0);
}

}  // namespace
}  // namespace repository
