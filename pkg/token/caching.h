// WithCaching: one cached token per getter, shared by all its users until one reports it
// refused.
#pragma once

#include "pkg/token/getter.h"

namespace token {

// Readers take a shared lock; an issue runs under the exclusive lock, so concurrent users
// that find the cache empty wait for that one issue. A user's function runs outside the lock.
// When it returns an ExpiredError the entry is cleared only if it still holds the token that
// user was given (a newer token stays), and the expired error's cause is returned.
Getter WithCaching(Getter getter);

}  // namespace token
