// The tries of a code flow's calls to ZVMS under the operator's token: the registration call
// and the withdrawal of what it made. Each try ends at `registration.client_timeout` (sooner
// when the builder's own activity time-out says so); a try without an answer (cut, the
// connection dropped, a 5xx) is repeated, at most kRegistrationCallTries tries in all, the
// back-off between them at most kRegistrationCallBackOff. The registration call carries the
// row's id as its Idempotency-Key, so that a repeat gets what the first try made. A call ends
// within RegistrationCallBound, whatever the service does.
#pragma once

#include <chrono>

#include "connector/internal/httpcx/client_builder.h"
#include "pkg/clocking/clock.h"

namespace controller {

inline constexpr int kRegistrationCallTries = 3;
inline constexpr std::chrono::seconds kRegistrationCallBackOff{2};

// `hcb` with the tries above, `client_timeout` each; a builder without retries keeps its one try.
httpcx::ClientBuilder RegistrationCallClient(const httpcx::ClientBuilder& hcb,
                                             clocking::Duration client_timeout);

// The longest one call of that client takes: every try to its time-out, every back-off.
clocking::Duration RegistrationCallBound(clocking::Duration client_timeout);

}  // namespace controller
