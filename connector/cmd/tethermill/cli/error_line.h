// The text of an error as the one line printed on standard error when the process ends with
// it.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace cli {

// `text` on one line: each run of blanks that holds a line break becomes a single space, or
// nothing at the end; other blanks stay. Some libraries report over several lines (libpq:
// "...failed: Connection refused\n\tIs the server running on that host...?\n").
std::string OneLine(std::string_view text);

// OneLine of the error's text.
std::string ErrorLine(const core::Error& err);

}  // namespace cli
