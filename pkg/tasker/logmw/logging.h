// The logging layer of a queue's operation: one line when the operation starts and one when it
// ends (succeeded, failed or canceled, with its duration), and the task's tenant on every line
// the operation writes.
#pragma once

#include "pkg/clocking/clock.h"
#include "pkg/logcore/logger.h"
#include "pkg/tasker/middleware.h"

namespace logmw {

// `fallback` serves when the task's context carries no logger; `clock` (nullptr: the real
// clock) measures the duration.
tasker::MidOperation NewLogging(logcore::Logger fallback, clocking::Clock* clock = nullptr);

}  // namespace logmw
