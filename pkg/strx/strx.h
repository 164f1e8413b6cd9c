// String helpers for the daemon's fixed texts: quoted strings as Go's %q renders them, lists
// as "[a b]", durations as "1h30m0s", and the ASCII case and space handling of protocol text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"

namespace strx {

// `s` in double quotes with Go escaping: \a \b \f \n \r \t \v \\ \", other control bytes and
// invalid UTF-8 as \xNN, non-printable runes as \uNNNN; printable UTF-8 is kept.
std::string Quote(std::string_view s);

// True when `s` is valid UTF-8 made only of printable runes (those Quote keeps as they are).
bool IsPrint(std::string_view s);

// The items separated by single spaces in square brackets: "[a b]", "[]" for none.
std::string List(const std::vector<std::string>& items);

// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string Trim(std::string_view s);

// `s` with the ASCII letters A-Z in lower case; other bytes are kept as they are.
std::string ToLower(std::string_view s);

// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

// A duration as Go prints it: "0s", "1.5s", "1h30m0s", "300ms", "2µs", "-1s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Reads a Go duration: a signed sequence of decimal numbers, each with an optional fraction
// and a unit of "ns", "us" ("µs"), "ms", "s", "m", "h" ("1h30m", "-1.5s", "300ms"; "0" alone).
core::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace strx
