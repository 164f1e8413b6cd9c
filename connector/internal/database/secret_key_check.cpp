/*
 * Start-up check that each stored registration secret decrypts under the configured keys. It reads
 * every row holding either secret, ordered by id so that the same row fails first on every run.
 * Each row's columns go through DecryptSecretValue, and the check stops at the first failure.
 */
#include "connector/internal/database/secret_key_check.h"

#include <fmt/format.h>

namespace database {

const core::Error kStoredSecretDamaged =
    core::New("stored secret is damaged: it is not a value encrypted by the daemon");

core::Error CheckSecretKeys(const core::Context& ctx, Executor& ex, const SecretKeys& keys) {
  auto rows = ex.Query(ctx,
                       "SELECT uuid, client_secret, oidc_client_secret FROM registrations WHERE "
                       "client_secret IS NOT NULL OR oidc_client_secret IS NOT NULL ORDER BY id",
                       {});
  if (!rows.ok()) return core::Wrap(rows.error(), "failed to read the stored secrets");
  struct Column {
    const SecretColumn& col;
    int index;
    const core::Secret& key;
  };
  // The indexes follow the SELECT's column order. Index 0 is the uuid, which names the row in the
  // error.
  const Column columns[] = {{kClientSecretColumn, 1, keys.client_secret},
                            {kOIDCClientSecretColumn, 2, keys.oidc_client_secret}};
  // An empty result passes: the loop never runs and the empty error is returned.
  for (int i = 0; i < rows->size(); ++i) {
    Row row = (*rows)[i];
    for (const Column& c : columns) {
      // A NULL column decrypts to an absent secret and passes. The WHERE keeps rows where only the
      // other column is set.
      auto plain = DecryptSecretValue(c.col, row.Value(c.index), c.key.Reveal());
      if (plain.ok()) continue;
      // Only the sentinel is kept: the decoder's own message might describe the value.
      const core::Error& why =
          core::Is(plain.error(), kSecretKeyMismatch) ? kSecretKeyMismatch : kStoredSecretDamaged;
      return core::Wrap(why, fmt::format("registrations.{} of registration {}", c.col.column_name,
                                         row.Value(0).value_or("")));
    }
  }
  return {};
}

}  // namespace database
