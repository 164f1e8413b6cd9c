// The JSON-lines encoding of a record: one object with "ts", "level", "logger" (left out for
// the root logger), "msg", "caller" (when recorded), then the fields under their own keys.
#pragma once

#include <chrono>
#include <string>

#include "pkg/logcore/record.h"

namespace logx {

// One JSON object followed by "\n".
std::string EncodeJSON(const logcore::Record& record);
// The same appended to `out`, for a writer that gathers lines in a buffer of its own.
void AppendJSON(std::string& out, const logcore::Record& record);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for UTC or the local
// offset as "+hh:mm"/"-hh:mm".
std::string FormatTime(std::chrono::system_clock::time_point t);

// Seconds with a fraction, as written for durations: 1.5 s gives "1.5", 2 s gives "2".
std::string FormatSeconds(std::chrono::nanoseconds d);

}  // namespace logx
