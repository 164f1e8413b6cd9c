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

// `text` with what a terminal would act on made harmless, as the JSON log writes it: control
// bytes other than blank and tab become \u00XX, bytes that are not UTF-8 become U+FFFD. An
// outside service's answer quoted in an error cannot move the cursor, clear the screen or
// cut the line.
std::string Printable(std::string_view text);

// Printable(OneLine) of the error's text.
std::string ErrorLine(const core::Error& err);

}  // namespace cli
