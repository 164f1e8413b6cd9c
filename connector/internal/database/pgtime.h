// Timestamps in the server's text form. Connections run with TimeZone=UTC and DateStyle=ISO,
// so timestamptz values arrive as "2026-01-02 03:04:05.123456+00".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace database {

using TimePoint = std::chrono::system_clock::time_point;

// ISO 8601 in UTC with microseconds, for example "2026-01-02T03:04:05.123456Z".
std::string FormatTimestamp(std::chrono::system_clock::time_point t);
// Parses the server's ISO output of timestamptz (any offset); nullopt when malformed.
std::optional<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text);

}  // namespace database
