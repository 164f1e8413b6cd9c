// The start-up check of the secret-column keys against the secrets already stored, so that a
// wrong key stops the start instead of handing wrong secrets to the cloud later.
#pragma once

#include "connector/internal/database/executor.h"
#include "connector/internal/database/secrets.h"
#include "pkg/core/context.h"

namespace database {

// Decrypts every stored secret of the registrations table with `keys`. The first one that
// shows a wrong key fails the check with "registrations.<column> of registration <uuid>: "
// around kSecretKeyMismatch; the error never holds a secret or a key. Values that cannot be
// decrypted for other reasons are left to the reads that meet them.
core::Error CheckSecretKeys(const core::Context& ctx, Executor& ex, const SecretKeys& keys);

}  // namespace database
