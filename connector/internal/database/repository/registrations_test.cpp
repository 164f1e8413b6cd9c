/*
 * Runs the PostgreSQL-backed registrations repository against a temporary database and checks each
 * of its operations through the fixture's concrete repository and pool. The tests create rows with
 * Make, act on them through the repository, then check the results through repository reads and
 * through raw SQL on single columns. Secrets are checked both ways: encrypted with a prefix in the
 * table, and plain when read back through the repository. The flow writes are checked as guarded
 * updates that refuse rows no longer in their expected status. Only one pending-or-configuring row
 * may exist at a time, so tests delete or move rows before making the next such row.
 */
#include "connector/internal/database/repository/registrations.h"

#include <gtest/gtest.h>

#include <functional>

#include "connector/internal/database/sentinels.h"
#include "pkg/encryption/base64.h"
#include "testing/error_matchers.h"
#include "testing/pg/temp_database.h"
#include "testing/reveal.h"

namespace repository {
namespace {

using database::Registration;
using database::RegistrationHealth;
using database::RegistrationStatus;
using database::RegistrationType;
using uuidx::UUID;

// Each test gets a fresh temporary database from tmtest::PgTest, reached through ctx(), pool() and
// db().
class RegistrationsTest : public tmtest::PgTest {
 protected:
  // Uses the concrete repository rather than the database::Registrations interface, so tests can
  // also call the compare-and-set updates.
  repository::Registrations& Repo() { return Database().RegistrationsRepository(); }
  // All repository calls run directly on the pool, outside any transaction, so each statement
  // commits on its own.
  database::Executor& Ex() { return *pool(); }

  // Inserts a registration; rows are made one after the other so created_at orders them.
  Registration Make(const std::string& name, RegistrationType type, RegistrationStatus status) {
    // Make only sets these fields; the id, the timestamps and the optional columns are left to the
    // database and the repository (see the first test).
    Registration r;
    r.uuid = UUID::NewV4();
    r.registered_name = name;
    r.datacenter_url = "https://" + name + ".example";
    r.type = type;
    r.status = status;
    r.health = RegistrationHealth::kHealthy;
    core::Error err = Repo().Create(ctx(), Ex(), r);
    EXPECT_FALSE(err) << err.text();
    return r;
  }
  // Reads one value as text by pasting `column` into the SQL, so it may also be an expression such
  // as "status || ' ' || health"; a NULL column comes back as the text "NULL".
  std::string Column(const std::string& column, const UUID& id) {
    return db()
        .QueryValue("SELECT " + column + " FROM registrations WHERE uuid = '" + id.String() + "'")
        .value();
  }
  // A failed read is reported through EXPECT_OK and yields an empty list, so the caller's
  // comparison fails too instead of dereferencing an error.
  std::vector<std::string> Names(const core::Result<std::vector<Registration>>& rows) {
    std::vector<std::string> out;
    EXPECT_OK(rows);
    if (rows.ok()) {
      for (const auto& r : *rows) out.push_back(r.registered_name);
    }
    return out;
  }
};

// One row with only the required fields shows which fields stay unset after a read-back.
TEST_F(RegistrationsTest, CreateWritesTheGivenColumnsAndDefaultsTheRest) {
  Registration r = Make("a", RegistrationType::kPrimary, RegistrationStatus::kPending);
  auto got = Repo().GetByUUID(ctx(), Ex(), r.uuid);
  ASSERT_OK(got);
  // The id is assigned by the database, so any positive value passes.
  EXPECT_GT(got->id, 0);
  EXPECT_EQ(got->registered_name, "a");
  EXPECT_EQ(got->datacenter_url, "https://a.example");
  EXPECT_EQ(got->type, RegistrationType::kPrimary);
  EXPECT_EQ(got->status, RegistrationStatus::kPending);
  EXPECT_EQ(got->health, RegistrationHealth::kHealthy);
  // Optional text columns and both secrets come back unset, and the UUID columns come back as nil
  // UUIDs, not as errors.
  EXPECT_FALSE(got->admin_panel_url || got->self_service_panel_url || got->client_id ||
               got->idp_id);
  EXPECT_FALSE(got->client_secret.value || got->oidc_client_secret.value);
  EXPECT_TRUE(got->partner_id.IsNil());
  EXPECT_TRUE(got->rmx_registration_uuid.IsNil());

  // A second pending registration and a duplicate datacenter are refused by the database.
  Registration dup;
  dup.uuid = UUID::NewV4();
  dup.registered_name = "b";
  dup.datacenter_url = "https://b.example";
  dup.type = RegistrationType::kSecondary;
  dup.status = RegistrationStatus::kPending;
  dup.health = RegistrationHealth::kHealthy;
  // The repository wraps the database error with the row's uuid, and the constraint name is
  // matched as a prefix only.
  core::Error err = Repo().Create(ctx(), Ex(), dup);
  ASSERT_THAT(err, tmtest::ErrorTextIs(::testing::StartsWith(
                       "failed to execute insert registration query for uuid " + dup.uuid.String() +
                       ": ERROR: duplicate key value violates "
                       "unique constraint "
                       "\"ux_registrations_single_pending_or_"
                       "configuring\"")));
}

// The rows are made in the order p, s1, s2, and every listing below returns them newest first.
TEST_F(RegistrationsTest, ReadsAndListsWithNotFoundAndOrder) {
  Registration p = Make("p", RegistrationType::kPrimary, RegistrationStatus::kRegistered);
  Registration s1 = Make("s1", RegistrationType::kSecondary, RegistrationStatus::kRegisteredNoSSO);
  Registration s2 = Make("s2", RegistrationType::kSecondary, RegistrationStatus::kFailed);

  // The order s2, s1, p is the reverse of creation, which shows the listings sort by creation
  // time, newest first.
  EXPECT_EQ(Names(Repo().List(ctx(), Ex())), (std::vector<std::string>{"s2", "s1", "p"}));
  EXPECT_EQ(Names(Repo().ListByRegistrationType(ctx(), Ex(), RegistrationType::kSecondary)),
            (std::vector<std::string>{"s2", "s1"}));
  EXPECT_EQ(
      Names(Repo().ListByStatus(
          ctx(), Ex(), {RegistrationStatus::kRegistered, RegistrationStatus::kRegisteredNoSSO})),
      (std::vector<std::string>{"s1", "p"}));
  // An empty status set returns an empty list without an error.
  EXPECT_TRUE(Names(Repo().ListByStatus(ctx(), Ex(), {})).empty());

  // A status outside the enum reaches the database, which rejects it; the message lists the
  // requested statuses in brackets.
  auto bad = Repo().ListByStatus(ctx(), Ex(), {RegistrationStatus("bogus")});
  ASSERT_THAT(
      bad, tmtest::ErrorTextIs(
               "failed to list registrations by statuses [bogus]: ERROR: invalid input value for "
               "enum registration_status: \"bogus\" (SQLSTATE 22P02)"));

  EXPECT_OK(
      Repo().GetByUUIDAndRegistrationType(ctx(), Ex(), s1.uuid, RegistrationType::kSecondary));
  // Each miss pairs a label with the error of one call on an absent row, so the loop below can
  // name which call failed.
  struct Miss {
    const char* name;
    core::Error err;
  };
  const Miss misses[] = {
      {"secondary asked as primary",
       Repo()
           .GetByUUIDAndRegistrationType(ctx(), Ex(), s1.uuid, RegistrationType::kPrimary)
           .error()},
      {"unknown uuid", Repo().GetByUUID(ctx(), Ex(), UUID::NewV4()).error()},
      {"delete unknown", Repo().DeleteByUUID(ctx(), Ex(), UUID::NewV4())},
      {"health of unknown",
       Repo().UpdateHealthByID(ctx(), Ex(), UUID::NewV4(), RegistrationHealth::kUnhealthy)},
      {"status of unknown",
       Repo().UpdateStatusByID(ctx(), Ex(), UUID::NewV4(), RegistrationStatus::kFailed)},
      {"panel of unknown", Repo().UpdateSelfServicePanelURLByUUID(ctx(), Ex(), UUID::NewV4(), "x")},
      {"oidc of unknown",
       Repo().UpdateOIDCByUUID(ctx(), Ex(), UUID::NewV4(), "i", "d", "u", "c", core::Secret("s"))},
  };
  // Single-row reads and checked writes return the kRegistrationNotFound sentinel itself, so plain
  // equality holds without unwrapping.
  for (const auto& m : misses) {
    EXPECT_EQ(m.err, database::kRegistrationNotFound) << m.name << ": " << m.err.text();
  }
  // Updates that do not look at the row count succeed for an unknown uuid.
  EXPECT_FALSE(Repo().UpdatePartnerInfoByUUID(ctx(), Ex(), UUID::NewV4(), UUID::NewV4(), "n"));
  EXPECT_FALSE(Repo().UpdateRMXRegistrationUUIDByUUID(ctx(), Ex(), UUID::NewV4(), UUID::NewV4(),
                                                      "c", core::Secret("s")));

  // These arguments are refused before any query runs, and the message is the bare check text with
  // no wrapping. With both the client id and the secret empty, the client id is the one reported.
  for (const auto& [err, want] : std::vector<std::pair<core::Error, std::string>>{
           {Repo().GetByUUIDAndRegistrationType(ctx(), Ex(), p.uuid, RegistrationType()).error(),
            "registration type can't be empty"},
           {Repo().ListByRegistrationType(ctx(), Ex(), RegistrationType()).error(),
            "registration type can't be empty"},
           {Repo().UpdateRMXRegistrationUUIDByUUID(ctx(), Ex(), p.uuid, UUID(), "", core::Secret()),
            "client id can't be empty"},
           {Repo().UpdateRMXRegistrationUUIDByUUID(ctx(), Ex(), p.uuid, UUID(), "c",
                                                   core::Secret()),
            "client secret can't be empty"},
       }) {
    EXPECT_EQ(err.text(), want);
  }
  (void)s2;
}

// Round trip of both secrets through the encryption that the repository applies on write and
// reverses on read.
TEST_F(RegistrationsTest, SecretsAreStoredEncryptedAndReadBackPlain) {
  Registration r = Make("a", RegistrationType::kPrimary, RegistrationStatus::kPending);
  UUID rmx = UUID::NewV4();
  ASSERT_FALSE(Repo().UpdateRMXRegistrationUUIDByUUID(ctx(), Ex(), r.uuid, rmx, "client-1",
                                                      core::Secret("top-secret")));
  ASSERT_FALSE(Repo().UpdateOIDCByUUID(ctx(), Ex(), r.uuid, "idp", "dcidp", "https://ssp",
                                       "oidc-client", core::Secret("oidc-secret")));
  std::string stored = Column("client_secret", r.uuid);
  std::string stored_oidc = Column("oidc_client_secret", r.uuid);
  // rfind(prefix, 0) == 0 is a starts-with test; the two columns use different prefixes, "enc:v1:"
  // and "oidc:enc:v1:".
  ASSERT_EQ(stored.rfind("enc:v1:", 0), 0u) << stored;
  ASSERT_EQ(stored_oidc.rfind("oidc:enc:v1:", 0), 0u) << stored_oidc;
  EXPECT_EQ(stored.find("top-secret"), std::string::npos);
  // IV and ciphertext: 16 + 10 bytes.
  EXPECT_EQ(encryption::DecodeBase64URL(stored.substr(7))->size(), 26u);

  auto got = Repo().GetByUUID(ctx(), Ex(), r.uuid);
  ASSERT_OK(got);
  EXPECT_EQ(got->client_id, "client-1");
  EXPECT_EQ(tmtest::Revealed(got->client_secret.value), "top-secret");
  EXPECT_EQ(tmtest::Revealed(got->oidc_client_secret.value), "oidc-secret");
  EXPECT_EQ(got->rmx_registration_uuid, rmx);
  EXPECT_EQ(got->idp_id, "idp");
  EXPECT_EQ(got->dc_idp_id, "dcidp");

  // Rows from before encryption, and values of the other column's prefix, read as stored; an
  // empty OIDC secret clears the column.
  ASSERT_FALSE(db().Exec("UPDATE registrations SET client_secret = 'oidc:enc:v1:plain-old'"));
  // Passing an empty secret and an empty panel URL shows how each is stored: the secret as NULL,
  // the URL as empty text.
  ASSERT_FALSE(Repo().UpdateOIDCByUUID(ctx(), Ex(), r.uuid, "idp", "dcidp", "", "oidc-client",
                                       core::Secret()));
  got = Repo().GetByUUID(ctx(), Ex(), r.uuid);
  ASSERT_OK(got);
  EXPECT_EQ(tmtest::Revealed(got->client_secret.value), "oidc:enc:v1:plain-old");
  EXPECT_FALSE(got->oidc_client_secret.value.has_value());
  // The empty self-service URL written here stays empty text, whereas
  // UpdateSelfServicePanelURLByUUID with "" stores NULL (see ColumnUpdates).
  EXPECT_EQ(Column("oidc_client_secret", r.uuid), "NULL");
  EXPECT_EQ(got->self_service_panel_url, "");  // the OIDC update stores the empty text

  // A stored secret that cannot be decrypted fails the whole read, also of a list.
  ASSERT_FALSE(db().Exec("UPDATE registrations SET client_secret = 'enc:v1:" +
                         encryption::EncodeBase64URL("abc") + "'"));
  auto broken = Repo().GetByUUID(ctx(), Ex(), r.uuid);
  ASSERT_THAT(broken,
              tmtest::ErrorTextIs(
                  "failed to get registration by " + r.uuid.String() +
                  ": failed to decrypt client secret: cryptoPassword too short. It decodes to 3 "
                  "bytes but the minimum length is 16"));
  // In a listing, one bad row fails the whole result, and its error is wrapped as a scan failure
  // rather than with a uuid.
  auto list = Repo().List(ctx(), Ex());
  ASSERT_THAT(list, tmtest::ErrorTextIs(::testing::StartsWith(
                        "failed to scan registration row: failed to decrypt")));
}

// Rows a, b and c cover both secrets, one secret and no secrets. Row b also has partner data and a
// flow expiry set.
TEST_F(RegistrationsTest, ListingsThatLeaveTheSecretsSealedReadEverythingElse) {
  // Rows with both secrets, with one and with none, in every column's form.
  Registration a = Make("a", RegistrationType::kPrimary, RegistrationStatus::kRegistered);
  Registration b = Make("b", RegistrationType::kSecondary, RegistrationStatus::kRegistered);
  Make("c", RegistrationType::kSecondary, RegistrationStatus::kPending);
  ASSERT_FALSE(Repo().UpdateRMXRegistrationUUIDByUUID(ctx(), Ex(), a.uuid, UUID::NewV4(), "ca",
                                                      core::Secret("secret-a")));
  ASSERT_FALSE(Repo().UpdateOIDCByUUID(ctx(), Ex(), a.uuid, "idp", "dcidp", "https://ssp", "oidc-a",
                                       core::Secret("oidc-secret-a")));
  ASSERT_FALSE(Repo().UpdateRMXRegistrationUUIDByUUID(ctx(), Ex(), b.uuid, UUID::NewV4(), "cb",
                                                      core::Secret("secret-b")));
  ASSERT_FALSE(Repo().UpdatePartnerInfoByUUID(ctx(), Ex(), b.uuid, UUID::NewV4(), "partner"));
  ASSERT_FALSE(db().Exec("UPDATE registrations SET flow_expires_at = NOW() WHERE uuid = '" +
                         b.uuid.String() + "'"));

  // Clears only the secret values, so a decrypted row can be compared with a sealed one field by
  // field.
  auto without = [](std::vector<Registration> rows) {
    for (auto& r : rows) {
      r.client_secret.value.reset();
      r.oidc_client_secret.value.reset();
    }
    return rows;
  };
  const std::vector<RegistrationStatus> registered{RegistrationStatus::kRegistered};
  auto all = Repo().List(ctx(), Ex());
  auto some = Repo().ListByStatus(ctx(), Ex(), registered);
  ASSERT_OK(all);
  ASSERT_OK(some);
  ASSERT_EQ(all->size(), 3u);
  ASSERT_EQ(some->size(), 2u);
  // Index 2 is row a, the oldest row, because listings run newest first.
  EXPECT_EQ(tmtest::Revealed((*all)[2].client_secret.value), "secret-a");
  EXPECT_EQ(tmtest::Revealed((*all)[2].oidc_client_secret.value), "oidc-secret-a");
  // Each row as a read of its own gives it.
  for (const auto& r : *all) EXPECT_EQ(Repo().GetByUUID(ctx(), Ex(), r.uuid).value(), r);

  // kLeftSealed rows must equal the decrypted rows with only the secret values cleared; every
  // other field still has to match.
  auto sealed = Repo().List(ctx(), Ex(), database::SecretColumns::kLeftSealed);
  auto sealed_some =
      Repo().ListByStatus(ctx(), Ex(), registered, database::SecretColumns::kLeftSealed);
  ASSERT_OK(sealed);
  ASSERT_OK(sealed_some);
  EXPECT_EQ(*sealed, without(*all));
  EXPECT_EQ(*sealed_some, without(*some));

  // A stored secret that cannot be decrypted fails the listings that decrypt, not those that
  // leave the secrets sealed.
  ASSERT_FALSE(db().Exec("UPDATE registrations SET oidc_client_secret = 'oidc:enc:v1:" +
                         encryption::EncodeBase64URL("abc") + "' WHERE uuid = '" + a.uuid.String() +
                         "'"));
  // Only row a's OIDC secret is corrupted, and that alone fails both decrypting listings.
  EXPECT_THAT(Repo().List(ctx(), Ex()), tmtest::ErrorTextIs(::testing::StartsWith(
                                            "failed to scan registration row: failed to decrypt")));
  EXPECT_THAT(Repo().ListByStatus(ctx(), Ex(), registered),
              tmtest::ErrorTextIs(
                  ::testing::StartsWith("failed to scan registration row: failed to decrypt")));
  sealed = Repo().List(ctx(), Ex(), database::SecretColumns::kLeftSealed);
  ASSERT_OK(sealed);
  // The sealed listing still equals the rows read before the corruption, so the changed stored
  // text does not show up in any compared field.
  EXPECT_EQ(*sealed, without(*all));
}

TEST_F(RegistrationsTest, KeysAreSettings) {
  Registration r = Make("a", RegistrationType::kPrimary, RegistrationStatus::kPending);
  // This repository has its own pair of keys, one for the client secret and one for the OIDC
  // secret, independent of the fixture's.
  repository::Registrations other({core::Secret("b3AqOTPna7T4VWOnfRAsDe3wBEPvWN9fbMxwddGgEKQ="),
                                   core::Secret("b3YoJOUfi6A6TUHvbUCuPh6vAPLjFM7qgPRmAXDbUDL=")});
  const std::string secret = "the-secret-of-this-registration-0123456789";
  ASSERT_FALSE(other.UpdateRMXRegistrationUUIDByUUID(ctx(), Ex(), r.uuid, UUID::NewV4(), "c",
                                                     core::Secret(secret)));
  // A secret written with one pair of keys reads back through a repository holding the same keys.
  EXPECT_EQ(tmtest::Revealed(other.GetByUUID(ctx(), Ex(), r.uuid)->client_secret.value), secret);
  // Another key is refused, not read as a secret; the message holds neither secret nor key.
  auto wrong = Repo().GetByUUID(ctx(), Ex(), r.uuid);
  // The mismatch is a distinct sentinel, so callers can tell a key change apart from corrupt data.
  ASSERT_THAT(wrong, tmtest::ErrorIs(database::kSecretKeyMismatch));
  EXPECT_EQ(wrong.error().text(), "failed to get registration by " + r.uuid.String() +
                                      ": failed to decrypt client secret: stored secret cannot "
                                      "be decrypted with the configured key");
}

// Covers the single-column updates, what they store for empty input, and whether they touch
// updated_at.
TEST_F(RegistrationsTest, ColumnUpdates) {
  Registration r = Make("a", RegistrationType::kPrimary, RegistrationStatus::kPending);
  std::string before = Column("updated_at", r.uuid);
  ASSERT_FALSE(Repo().UpdateStatusByID(ctx(), Ex(), r.uuid, RegistrationStatus::kConfiguring));
  ASSERT_FALSE(Repo().UpdateHealthByID(ctx(), Ex(), r.uuid, RegistrationHealth::kUnhealthy));
  ASSERT_FALSE(Repo().UpdateSelfServicePanelURLByUUID(ctx(), Ex(), r.uuid, "https://ssp"));
  // A nil partner id and an empty name are stored as values, not as NULL.
  ASSERT_FALSE(Repo().UpdatePartnerInfoByUUID(ctx(), Ex(), r.uuid, UUID(), ""));
  auto got = Repo().GetByUUID(ctx(), Ex(), r.uuid);
  ASSERT_OK(got);
  EXPECT_EQ(got->status, RegistrationStatus::kConfiguring);
  EXPECT_EQ(got->health, RegistrationHealth::kUnhealthy);
  EXPECT_EQ(got->self_service_panel_url, "https://ssp");
  EXPECT_TRUE(got->partner_id.IsNil());
  EXPECT_EQ(got->partner_name, "");
  // The nil UUID is stored in its all-zero text form, and it reads back as IsNil.
  EXPECT_EQ(Column("partner_id", r.uuid), "00000000-0000-0000-0000-000000000000");
  // At least one of these updates moves updated_at.
  EXPECT_NE(Column("updated_at", r.uuid), before);

  ASSERT_FALSE(Repo().UpdateSelfServicePanelURLByUUID(ctx(), Ex(), r.uuid, ""));
  // Unlike the partner name, an empty self-service URL is stored as NULL.
  EXPECT_EQ(Column("self_service_panel_url", r.uuid), "NULL");

  // A status outside the enum fails in the database, and the message names the uuid.
  auto unknown = Repo().UpdateStatusByID(ctx(), Ex(), r.uuid, RegistrationStatus("bogus"));
  EXPECT_EQ(unknown.text().rfind("failed to update registration status by " + r.uuid.String() +
                                     ": ERROR: invalid input value",
                                 0),
            0u)
      << unknown.text();
}

// UpdateOIDCByUUIDIfIDPID writes only when the stored idp_id equals `expected`, and returns how
// many rows it changed.
TEST_F(RegistrationsTest, CompareAndSetOfTheIdentityProvider) {
  Registration r = Make("a", RegistrationType::kPrimary, RegistrationStatus::kPending);
  struct Step {
    std::string expected;
    std::string next;
    int64_t changed;
  };
  // idp_id starts NULL: nothing matches it, not even the empty text.
  const Step steps[] = {
      {"", "idp-1", 0},
      {"idp-1", "idp-2", 0},
  };
  for (const auto& s : steps) {
    auto n = Repo().UpdateOIDCByUUIDIfIDPID(ctx(), Ex(), r.uuid, s.expected, s.next, "dc", "u", "c",
                                            core::Secret("secret"));
    ASSERT_OK(n);
    EXPECT_EQ(*n, s.changed) << s.expected;
  }
  // Sets idp_id to "idp-1" unconditionally, so that the later compare can match.
  ASSERT_FALSE(
      Repo().UpdateOIDCByUUID(ctx(), Ex(), r.uuid, "idp-1", "dc", "u", "c", core::Secret("s")));
  // A stale expected id changes nothing, and this is reported as 0 rather than as an error.
  EXPECT_EQ(*Repo().UpdateOIDCByUUIDIfIDPID(ctx(), Ex(), r.uuid, "idp-0", "idp-2", "dc", "u", "c",
                                            core::Secret("s2")),
            0);
  EXPECT_EQ(*Repo().UpdateOIDCByUUIDIfIDPID(ctx(), Ex(), r.uuid, "idp-1", "idp-2", "dc", "u", "c",
                                            core::Secret("s2")),
            1);
  auto got = Repo().GetByUUID(ctx(), Ex(), r.uuid);
  EXPECT_EQ(got->idp_id, "idp-2");
  EXPECT_EQ(tmtest::Revealed(got->oidc_client_secret.value), "s2");
  // An unknown uuid also gives 0 rather than kRegistrationNotFound.
  EXPECT_EQ(*Repo().UpdateOIDCByUUIDIfIDPID(ctx(), Ex(), UUID::NewV4(), "idp-2", "x", "", "", "",
                                            core::Secret()),
            0);
}

// UpdateOIDCClientIfIDPID takes an optional expected id: std::nullopt matches a NULL idp_id, and
// "" does not.
TEST_F(RegistrationsTest, CompareAndSetOfTheOIDCClientMatchesNullAndLeavesTheOtherColumns) {
  Registration r = Make("a", RegistrationType::kPrimary, RegistrationStatus::kRegistered);
  struct Step {
    std::optional<std::string> expected;
    std::string next;
    int64_t changed;
  };
  // idp_id starts NULL: only an expected NULL matches it; afterwards only the stored id.
  const Step steps[] = {
      {"", "idp-1", 0},      {std::nullopt, "idp-1", 1}, {std::nullopt, "idp-2", 0},
      {"idp-0", "idp-2", 0}, {"idp-1", "idp-2", 1},
  };
  for (const auto& s : steps) {
    auto n = Repo().UpdateOIDCClientIfIDPID(ctx(), Ex(), r.uuid, s.expected, s.next,
                                            "client-" + s.next, core::Secret("secret-" + s.next));
    ASSERT_OK(n);
    EXPECT_EQ(*n, s.changed) << s.expected.value_or("NULL") << " -> " << s.next;
  }
  ASSERT_OK(Repo().UpdateSelfServicePanelURLByUUID(ctx(), Ex(), r.uuid, "https://ssp"));
  // Writing the same id again still counts as one changed row. The panel URL set just before
  // survives, since this update writes only the id, the client id and the secret.
  EXPECT_EQ(*Repo().UpdateOIDCClientIfIDPID(ctx(), Ex(), r.uuid, "idp-2", "idp-2", "client-3",
                                            core::Secret("secret-3")),
            1);
  auto got = Repo().GetByUUID(ctx(), Ex(), r.uuid);
  ASSERT_OK(got);
  EXPECT_EQ(got->idp_id, "idp-2");
  EXPECT_EQ(got->oidc_client_id, "client-3");
  EXPECT_EQ(tmtest::Revealed(got->oidc_client_secret.value), "secret-3");
  EXPECT_EQ(got->self_service_panel_url, "https://ssp");
  // dc_idp_id is never written by this update, so it stays unset.
  EXPECT_FALSE(got->dc_idp_id);
  EXPECT_NE(Column("oidc_client_secret", r.uuid), "secret-3");  // stored encrypted
  // An unknown uuid with an empty secret returns 0; the secret is not refused the way the flow
  // writes refuse theirs.
  EXPECT_EQ(*Repo().UpdateOIDCClientIfIDPID(ctx(), Ex(), UUID::NewV4(), "idp-2", "x", "", {}), 0);
}

// The writes of a code flow hold only while the row is still where the flow left it: a row
// another daemon failed, one that moved on, or one deleted, is "taken over" and left as it is;
// a failed row stays failed, whatever the flow writes.
TEST_F(RegistrationsTest, ACodeFlowWritesOnlyARowStillInItsState) {
  // The flow writes are called through the database::Registrations interface.
  database::Registrations& flows = Repo();
  const UUID rmx = UUID::NewV4();
  const UUID partner = UUID::NewV4();
  // `run` wraps one write so the same checks apply to all five; `from` and `other` choose the
  // statuses the row starts in.
  struct Write {
    std::string name;
    RegistrationStatus from;   // a status the write expects
    RegistrationStatus other;  // a status of the flow's that it does not
    std::function<core::Error(const UUID&)> run;
  };
  const std::vector<Write> writes = {
      {"renewal", RegistrationStatus::kConfiguring, RegistrationStatus::kRegistered,
       [&](const UUID& id) {
         return flows.RenewFlowLease(ctx(), Ex(), id, std::chrono::seconds(90));
       }},
      {"advance", RegistrationStatus::kPending, RegistrationStatus::kConfiguring,
       [&](const UUID& id) {
         return flows.AdvanceFlow(ctx(), Ex(), id, RegistrationStatus::kPending,
                                  RegistrationStatus::kConfiguring);
       }},
      {"record", RegistrationStatus::kConfiguring, RegistrationStatus::kPending,
       [&](const UUID& id) {
         return flows.RecordFlowRegistration(ctx(), Ex(), id, rmx, "zvc-1",
                                             core::Secret("zvc-secret-1"), partner, "P");
       }},
      {"fail", RegistrationStatus::kConfiguring, RegistrationStatus::kPending,
       [&](const UUID& id) {
         return flows.FailFlow(ctx(), Ex(), id, RegistrationStatus::kConfiguring);
       }},
      {"fail keeping", RegistrationStatus::kConfiguring, RegistrationStatus::kPending,
       [&](const UUID& id) {
         return flows.FailFlowKeeping(ctx(), Ex(), id, RegistrationStatus::kConfiguring, rmx,
                                      "zvc-1", core::Secret("zvc-secret-1"));
       }},
  };
  // The columns that any of the writes could change, used to show a refused write leaves the row
  // as it was.
  const std::string untouched = "status, health, rmx_registration_uuid, client_id, partner_name";
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    // In another status than the write expects, failed above all: nothing changes.
    for (const RegistrationStatus& other :
         {RegistrationStatus::kFailed, RegistrationStatus::kRegisteredNoSSO, w.other}) {
      SCOPED_TRACE(other.str());
      Registration r = Make("a", RegistrationType::kPrimary, other);
      // Casting the row constructor to text turns the five columns into one value, so a single
      // comparison covers them all.
      const std::string before = Column("(" + untouched + ")::text", r.uuid);
      EXPECT_THAT(w.run(r.uuid), tmtest::ErrorIs(database::kRegistrationTakenOver));
      EXPECT_EQ(Column("(" + untouched + ")::text", r.uuid), before);
      // Deleting each row keeps the unique index on pending or configuring rows from refusing the
      // next Make.
      ASSERT_FALSE(Repo().DeleteByUUID(ctx(), Ex(), r.uuid));
    }
    // Gone: the same.
    EXPECT_THAT(w.run(UUID::NewV4()), tmtest::ErrorIs(database::kRegistrationTakenOver));
    // Where the flow left it: written.
    Registration mine = Make("a", RegistrationType::kPrimary, w.from);
    EXPECT_OK(w.run(mine.uuid));
    ASSERT_FALSE(Repo().DeleteByUUID(ctx(), Ex(), mine.uuid));
  }

  // What each write leaves.
  Registration r = Make("b", RegistrationType::kPrimary, RegistrationStatus::kPending);
  ASSERT_OK(flows.AdvanceFlow(ctx(), Ex(), r.uuid, RegistrationStatus::kPending,
                              RegistrationStatus::kConfiguring));
  EXPECT_EQ(Column("status", r.uuid), "configuring");
  // An empty secret is refused before the status check, with the bare check text.
  EXPECT_THAT(flows.RecordFlowRegistration(ctx(), Ex(), r.uuid, rmx, "zvc-1", core::Secret(""),
                                           partner, "P"),
              tmtest::ErrorTextIs("client secret can't be empty"));
  ASSERT_OK(flows.RecordFlowRegistration(ctx(), Ex(), r.uuid, rmx, "zvc-1",
                                         core::Secret("zvc-secret-1"), partner, "P"));
  auto got = Repo().GetByUUID(ctx(), Ex(), r.uuid);
  ASSERT_OK(got);
  // Recording the registration moves the row from configuring to registered_no_sso and stores the
  // client data and partner.
  EXPECT_EQ(got->status, RegistrationStatus::kRegisteredNoSSO);
  EXPECT_EQ(got->rmx_registration_uuid, rmx);
  EXPECT_EQ(got->client_id, "zvc-1");
  EXPECT_EQ(tmtest::Revealed(got->client_secret.value), "zvc-secret-1");
  EXPECT_EQ(got->partner_id, partner);
  EXPECT_EQ(got->partner_name, "P");
  Registration f = Make("c", RegistrationType::kSecondary, RegistrationStatus::kPending);
  // FailFlow sets both status and health, and leaves the cloud registration and client id NULL.
  // Row r has left configuring by now, so this pending row is allowed.
  ASSERT_OK(flows.FailFlow(ctx(), Ex(), f.uuid, RegistrationStatus::kPending));
  EXPECT_EQ(Column("status || ' ' || health", f.uuid), "failed unhealthy");
  EXPECT_EQ(Column("rmx_registration_uuid IS NULL AND client_id IS NULL", f.uuid), "t");
  // Failed keeping what the cloud made: the row's deletion finds the registration and its client.
  Registration k = Make("d", RegistrationType::kSecondary, RegistrationStatus::kConfiguring);
  EXPECT_THAT(flows.FailFlowKeeping(ctx(), Ex(), k.uuid, RegistrationStatus::kConfiguring, rmx,
                                    "zvc-1", core::Secret("")),
              tmtest::ErrorTextIs("client secret can't be empty"));
  // FailFlowKeeping fails the row like FailFlow but also stores the registration uuid, the client
  // id and the encrypted secret.
  ASSERT_OK(flows.FailFlowKeeping(ctx(), Ex(), k.uuid, RegistrationStatus::kConfiguring, rmx,
                                  "zvc-1", core::Secret("zvc-secret-1")));
  got = Repo().GetByUUID(ctx(), Ex(), k.uuid);
  ASSERT_OK(got);
  EXPECT_EQ(got->status, RegistrationStatus::kFailed);
  EXPECT_EQ(got->health, database::RegistrationHealth::kUnhealthy);
  EXPECT_EQ(got->rmx_registration_uuid, rmx);
  EXPECT_EQ(got->client_id, "zvc-1");
  EXPECT_EQ(tmtest::Revealed(got->client_secret.value), "zvc-secret-1");
}

// Deleting a registration removes its tenants, both parent and child, and the child's deployment.
TEST_F(RegistrationsTest, DeleteCascadesToTenantsAndDeployments) {
  Registration r = Make("a", RegistrationType::kPrimary, RegistrationStatus::kRegistered);
  // The INSERT ... SELECT statements take the id from the registrations table, which relies on r
  // being its only row.
  ASSERT_FALSE(db().Exec(
      "INSERT INTO tenants (uuid, name, registration_id, kind) SELECT "
      "'11111111-1111-1111-1111-111111111111', 'parent', id, 'partner' FROM registrations; "
      "INSERT INTO tenants (uuid, parent_uuid, name, registration_id, kind) SELECT "
      "'22222222-2222-2222-2222-222222222222', '11111111-1111-1111-1111-111111111111', 'child', "
      "id, 'customer' FROM registrations; "
      "INSERT INTO va_deployments (id, tenant_uuid) VALUES "
      "('33333333-3333-3333-3333-333333333333', '22222222-2222-2222-2222-222222222222')"));
  ASSERT_FALSE(Repo().DeleteByUUID(ctx(), Ex(), r.uuid));
  // The three counts are summed, so one comparison with "0" shows every table is empty.
  EXPECT_EQ(db().QueryValue("SELECT (SELECT count(*) FROM registrations) + (SELECT count(*) "
                            "FROM tenants) + (SELECT count(*) FROM va_deployments)")
                .value(),
            "0");
  // The second delete finds no row and returns the not-found sentinel.
  EXPECT_EQ(Repo().DeleteByUUID(ctx(), Ex(), r.uuid), database::kRegistrationNotFound);
}

}  // namespace
}  // namespace repository
