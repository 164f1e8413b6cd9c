/*
 * Derives a task's heartbeat interval H, held to a minimum, and the heartbeat period and time
 * limits computed as fractions of it.
 */
#include "pkg/tasker/time_limits.h"

#include <algorithm>

namespace tasker {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;

Duration HeartbeatInterval(const tmapi::TaskData& task) {
  Duration h = task.heartbeat_interval;
  if (h <= Duration::zero()) h = kDefaultHeartbeatInterval;
  return std::max<Duration>(h, kMinHeartbeatInterval);
}

// For example, H of 60 s gives a 20 s period, and H of 120 s gives 40 s, capped at 30 s.
Duration HeartbeatPeriod(Duration h) { return std::min<Duration>(h / 3, 30s); }

Duration CallTimeLimit(Duration h) { return h / 4; }

Duration ActivityDrainLimit(Duration h) { return h / 4; }

Duration AfterOperationLimit(Duration h) { return ActivityDrainLimit(h) + h + CallTimeLimit(h); }

}  // namespace tasker
