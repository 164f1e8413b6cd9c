// Runs the application under the signal trap.
//
// SIGTERM ("terminating", warn) and a first SIGINT ("stopping gracefully") cancel the run with
// the cause trap::kShutdownRequested; cleanup work keeps a usable context (cleanupctx::Get)
// for 30 s after that. A second SIGINT ("stopping non-gracefully") ends the cleanup context at
// once; a third ("shutdown due to 2 interrupts", warn) exits the process with 130 at once.
// The run's context then reports the standard cancellation as its error (Err) and the shutdown
// cause apart (Cause). When the run ends with either, the result carries the exit code 128 +
// the first signal caught (WithExitCode). SIGHUP and SIGUSR1 are logged ("ignoring signal",
// with "signal") and change nothing; main blocks them with the others, so that no thread takes
// their default action (the end of the process).
#pragma once

#include <memory>

#include "connector/internal/jobx/job_factory.h"
#include "pkg/trap/trap.h"

namespace cli {

core::Error RunWithTrap(const core::Context& ctx, const jobx::Job& run,
                        std::shared_ptr<trap::Platform> platform = trap::OSPlatform());

}  // namespace cli
