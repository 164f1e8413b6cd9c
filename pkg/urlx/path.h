// Slash-separated path helpers.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"

namespace urlx {

// The shortest equivalent path: repeated slashes merged, "." removed, ".." resolved (never
// above the root of a rooted path), no trailing slash; "" becomes ".".
std::string CleanPath(std::string_view p);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(const std::vector<std::string>& elems);

// Removes dot segments as reference resolution does (RFC 3986, section 5.2.4); a trailing
// slash is kept.
std::string RemoveDotSegments(std::string_view p);

// Escapes a text for use inside a path: characters other than unreserved ones, sub-delims,
// ":", "@" and "/" become %XX.
std::string EscapePath(std::string_view s);

// Escapes a text, such as an id, as exactly one path segment: "/" becomes %2F along with
// everything EscapePath escapes. "", "." and ".." are refused: as segments they would drop or
// climb a level of the path they are placed in.
core::Result<std::string> EscapePathSegment(std::string_view s);

}  // namespace urlx
