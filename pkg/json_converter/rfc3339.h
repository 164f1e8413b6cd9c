// Times in JSON bodies: RFC 3339 texts such as "2026-01-02T03:04:05.123456789+02:00".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace json_converter {

using TimePoint = std::chrono::system_clock::time_point;

// Parses "YYYY-MM-DDTHH:MM:SS", an optional fraction of up to nine digits and "Z" or an offset
// "+HH:MM"/"-HH:MM". Fails with "parsing time <quoted text> as RFC 3339" for anything else.
core::Result<TimePoint> ParseRFC3339(std::string_view text);

// UTC with "Z" and the fraction's trailing zeros dropped: "2026-01-02T01:04:05.12Z".
std::string FormatRFC3339Nano(TimePoint t);

}  // namespace json_converter
