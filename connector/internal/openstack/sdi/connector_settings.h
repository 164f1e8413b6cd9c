// The retry and time-out settings of the connector's OpenStack clients: the root client and
// every scoped one are built with them, and the tests of the runner run with these very values,
// so that a change of them shows in a test.
#pragma once

#include <vector>

#include "connector/internal/openstack/sdi/options.h"

namespace sdi {

// Back-off from 1 s doubling to at most 60 s, without jitter; the retries end once 900 s have
// passed since the operation started.
std::vector<RetryOption> ConnectorRetryOptions();

// Per-attempt time-outs: 900 s for the first attempt, 1800 s for every later one, each varied
// uniformly by up to 10 % either way.
TimeoutFactory ConnectorRequestTimeouts();

}  // namespace sdi
