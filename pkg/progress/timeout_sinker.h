// A sinker that passes on at most one report per interval, each carrying the latest
// percentage, without losing the last one.
#pragma once

#include <functional>

#include "pkg/clocking/clock.h"
#include "pkg/progress/stream.h"

namespace progress {

struct TimeoutSinkerOptions {
  clocking::Clock* clock = clocking::Real();
};

using TimeoutSinkerOption = std::function<void(TimeoutSinkerOptions&)>;

inline TimeoutSinkerOption WithClock(clocking::Clock* clock) {
  return [clock](TimeoutSinkerOptions& o) { o.clock = clock; };
}

// The first report of a stream passes at once; later ones pass at most once per `interval`
// (merged with UpdateReport, so the latest percentage and the last error seen); the pending
// report is passed on when the stream closes, and then the target stream is closed.
SinkerPtr TimeoutSinker(SinkerPtr target, clocking::Duration interval,
                        std::vector<TimeoutSinkerOption> options = {});

}  // namespace progress
