// RegistrationTime: the registration date of an agent, written by the agent manager in the
// layout "Mon, 02 Jan 2006 15:04:05 -0700" (RFC 1123 with a numeric zone).
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace agent_manager {

inline constexpr std::string_view kRegistrationTimeLayout = "Mon, 02 Jan 2006 15:04:05 -0700";

struct RegistrationTime {
  core::TimePoint time;
  friend bool operator==(const RegistrationTime&, const RegistrationTime&) = default;
};

// Reads the layout (a fraction of a second after the seconds is accepted). Error:
// "parsing time "<text>" as "<layout>"".
core::Result<core::TimePoint> ParseRegistrationTime(std::string_view text);

// The time in the layout, in UTC ("+0000").
std::string FormatRegistrationTime(core::TimePoint t);

}  // namespace agent_manager
