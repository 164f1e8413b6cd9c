// The start-up check of the secret-column keys against the secrets already stored, so that a
// wrong key stops the start instead of handing wrong secrets to the cloud later.
#pragma once

#include "connector/internal/database/executor.h"
#include "connector/internal/database/secrets.h"
#include "pkg/core/context.h"

namespace database {

// "stored secret is damaged: it is not a value encrypted by the daemon": a stored value carries
// the column's prefix but cannot be decoded at all (not base64, too short), whatever the key.
extern const core::Error kStoredSecretDamaged;

// Decrypts every stored secret of the registrations table with `keys`. The first one that
// shows a wrong key fails the check with "registrations.<column> of registration <uuid>: "
// around kSecretKeyMismatch; a value with the column's prefix that cannot be decoded at all
// fails it the same way around kStoredSecretDamaged. The error never holds a secret, a stored
// value or a key.
core::Error CheckSecretKeys(const core::Context& ctx, Executor& ex, const SecretKeys& keys);

}  // namespace database
