/*
 * Tests CheckSecretKeys against a temporary database. A fixture stores registrations with chosen
 * stored forms of the two secret columns. One test swaps in a wrong key for each column in turn
 * and expects the mismatch sentinel, naming that column and row. The other stores values that
 * carry a prefix but cannot be decoded, and expects the damaged sentinel.
 */
#include "connector/internal/database/secret_key_check.h"

#include <gtest/gtest.h>

#include "connector/internal/database/options.h"
#include "testing/error_matchers.h"
#include "testing/pg/temp_database.h"

namespace database {
namespace {

class CheckSecretKeysTest : public tmtest::PgTest {
 protected:
  // Stores a registration with the given stored forms of its two secret columns.
  void Store(const std::string& uuid, const std::string& client, const std::string& oidc) {
    // The column texts are spliced into the SQL as they stand, so callers pass them already
    // quoted, or as NULL.
    ASSERT_FALSE(db().Exec(
        "INSERT INTO registrations (uuid, registered_name, datacenter_url, registration_type, "
        "status, client_secret, oidc_client_secret) VALUES ('" +
        uuid + "', 'r', 'https://" + uuid + "', 'primary', 'registered', " + client + ", " + oidc +
        ")"));
  }
  // Returns the encrypted stored form wrapped in single quotes, ready to splice into Store's SQL.
  static std::string Encrypted(const SecretColumn& col, const std::string& plain,
                               const std::string& key) {
    auto p = EncryptSecretParam(col, core::Secret(plain), key);
    EXPECT_OK(p);
    return "'" + p->value.value_or("") + "'";
  }
};

TEST_F(CheckSecretKeysTest, NamesTheFirstColumnAWrongKeyCannotRead) {
  const SecretKeys right{core::Secret("a2L0CV6dJK3qk8GuaZodQJKnzEYqqE5oEBUnDNJcXDI="),
                         core::Secret("a2A1IUJ6sa9zz5UgyOhdGB6xQMJhm6DyhsO6DFCpLTX=")};
  const core::Secret wrong("b3KaOBWhs9M6NL0qaM29j2VgUWPgfi20sqm9mT1vLYI=");
  // With no row stored, the check passes whatever the keys.
  EXPECT_FALSE(CheckSecretKeys(ctx(), *pool(), right)) << "no secret stored yet";

  // A secret from before encryption is read as it is stored.
  Store("00000000-0000-4000-8000-000000000001", "'plain-legacy-secret'", "NULL");
  // The row without a prefix passes under any key, so the wrong-key cases can only fail on row
  // ...003.
  Store("00000000-0000-4000-8000-000000000003",
        Encrypted(kClientSecretColumn, "client-secret-0123456789-abcdefghij",
                  right.client_secret.Reveal()),
        Encrypted(kOIDCClientSecretColumn, "oidc-secret-0123456789-abcdefghijkl",
                  right.oidc_client_secret.Reveal()));

  struct Case {
    SecretKeys keys;
    std::string want;
  };
  // With a wrong client key the client column fails first. With only the OIDC key wrong, the
  // client column passes and the OIDC column is named. This shows each column is checked with its
  // own key.
  const Case cases[] = {
      {right, ""},
      {{wrong, right.oidc_client_secret},
       "registrations.client_secret of registration 00000000-0000-4000-8000-000000000003: "
       "stored secret cannot be decrypted with the configured key"},
      {{right.client_secret, wrong},
       "registrations.oidc_client_secret of registration 00000000-0000-4000-8000-000000000003: "
       "stored secret cannot be decrypted with the configured key"},
  };
  for (const auto& c : cases) {
    core::Error err = CheckSecretKeys(ctx(), *pool(), c.keys);
    // A null error compares as the empty text, so the first case expects no error.
    EXPECT_EQ(err ? err.text() : "", c.want);
    // The sentinel must be found through the wrap exactly when an error is expected.
    EXPECT_EQ(core::Is(err, kSecretKeyMismatch), !c.want.empty());
  }
}

// A stored value with the column's prefix that cannot be decoded at all fails the check as a
// wrong key does, naming column and row and never the value.
TEST_F(CheckSecretKeysTest, DamagedStoredSecretsFailTheCheck) {
  const SecretKeys keys{core::Secret("a2L0CV6dJK3qk8GuaZodQJKnzEYqqE5oEBUnDNJcXDI="),
                        core::Secret("a2A1IUJ6sa9zz5UgyOhdGB6xQMJhm6DyhsO6DFCpLTX=")};
  struct Case {
    std::string client, oidc, want_column;
  };
  // Each case puts one undecodable value after its column's prefix and leaves the other column
  // NULL. The last case exercises the OIDC column and its own prefix.
  const Case cases[] = {
      {"'enc:v1:@@not-base64@@'", "NULL", "client_secret"},
      {"'enc:v1:QUJD'", "NULL", "client_secret"},  // shorter than its IV
      {"'enc:v1:YWJj'", "NULL", "client_secret"},
      {"NULL", "'oidc:enc:v1:%%%'", "oidc_client_secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client + " " + c.oidc);
    // The table is emptied before each case so that only that case's row can fail.
    ASSERT_FALSE(db().Exec("DELETE FROM registrations"));
    Store("00000000-0000-4000-8000-000000000007", c.client, c.oidc);
    core::Error err = CheckSecretKeys(ctx(), *pool(), keys);
    EXPECT_EQ(err ? err.text() : "",
              "registrations." + c.want_column +
                  " of registration 00000000-0000-4000-8000-000000000007: stored secret is "
                  "damaged: it is not a value encrypted by the daemon");
    EXPECT_TRUE(core::Is(err, kStoredSecretDamaged));
  }
}

}  // namespace
}  // namespace database
