// Durations of the configuration file, written as a signed sequence of decimal numbers, each
// with an optional fraction and a unit: "300ms", "-1.5h", "1h30m". Units: ns, us (or µs, μs),
// ms, s, m, h. "0" needs no unit.
#pragma once

#include <chrono>
#include <string_view>

#include "pkg/core/result.h"

namespace config {

using Duration = std::chrono::nanoseconds;

core::Result<Duration> ParseDuration(std::string_view text);

}  // namespace config
