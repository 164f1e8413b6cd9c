// A sinker that never holds its writer up: it keeps at most one pending report for a slow
// target and merges newer reports into it.
#pragma once

#include "pkg/progress/stream.h"

namespace progress {

// Each stream forwards to one stream of `target`. While the target has not taken the pending
// report, a new report is merged into it (UpdateReport: the newest percentage, the last error
// seen, no details). When the writer closes the stream, the pending report is still passed
// on, then the target stream is closed.
SinkerPtr LimitedSinker(SinkerPtr target);

}  // namespace progress
