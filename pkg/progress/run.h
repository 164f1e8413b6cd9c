// Running a step with a final report.
#pragma once

#include <functional>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/progress/stream.h"

namespace progress {

using Step = std::function<core::Error(const core::Context&, Stream&)>;

// Runs `step` with a new stream of `sinker`. A failed step's stream ends with a report of 100
// that carries its error; a successful step's stream ends with whatever the step sent last.
// A fault raised by the step is reported as 100 with "panic: <value>", the stream is closed,
// and the fault goes on to the caller.
core::Error Run(const core::Context& ctx, const Sinker& sinker, const Step& step);

}  // namespace progress
