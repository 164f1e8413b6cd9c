// The logging layer of a queue's operation: one line when the operation starts and one when it
// ends (succeeded, failed or canceled, with its duration), and the task's tenant on every line
// the operation writes.
//
// A task given up for a passing cause is handed out again and fails again with the same error
// for as long as the cause lasts: of such failures in a row with the same text, the first is
// logged as an Error and the repeats at Debug with their "count" (the pacing of the listener
// logs one Warn with that count per delay it waits, tasker::Pacing).
#pragma once

#include "pkg/clocking/clock.h"
#include "pkg/logcore/logger.h"
#include "pkg/tasker/middleware.h"

namespace logmw {

// `fallback` serves when the task's context carries no logger; `clock` (nullptr: the real
// clock) measures the duration.
tasker::MidOperation NewLogging(logcore::Logger fallback, clocking::Clock* clock = nullptr);

}  // namespace logmw
